// The TrustTunnel service: CONNECT requests over HTTP/1.1 and HTTP/2 (cleartext or TLS; HTTP/2 also
// from the first byte when ALPN agreed on nothing), checked against the users' Basic credentials.
// Each authorised tunnel goes to the caller's handlers as a stream (a host:port target) or as a
// packet connection ("_udp2"); "_check" is answered here and "_icmp" refused with 501.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "component/http/server.hpp"
#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::trusttunnel {

struct TunnelInfo {
  std::string user;                // the authenticated user
  common::net::Addr source;        // the client's address
  common::net::Addr destination;   // the target (TCP) or the first datagram's destination (UDP)
};

struct ServiceOptions {
  std::map<std::string, std::string> users;  // name -> password
  // TLS for every connection; null serves cleartext.
  component::http::TlsConfigPtr tls;
  // Each runs for the tunnel's life; the tunnel ends when it returns.
  std::function<Task<void>(common::net::ConnPtr conn, TunnelInfo info)> on_stream;
  std::function<Task<void>(common::net::PacketConnPtr conn, TunnelInfo info)> on_packets;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();

  // Accepts from `listener` until it is closed, each connection in a task of its own. Serving that
  // ends other than by Close is logged.
  Task<void> Serve(common::net::ListenerPtr listener);
  // Serves one accepted connection in a task of its own, on a strand of its own.
  void Accept(common::net::ConnPtr conn);
  // Serves HTTP/3 on the connections `server` accepts (its ALPN "h3"), until it is closed; Close
  // closes it. Serving that ends other than by Close is logged.
  Task<void> ServeQuic(transport::quic::ServerPtr server);
  // Closes the listeners and every connection, so every tunnel ends.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  component::http::ServerPtr server_;
  std::mutex mu_;
  std::vector<transport::quic::ServerPtr> quic_;
};

}  // namespace ferrox::transport::trusttunnel
