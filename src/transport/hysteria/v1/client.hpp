// The version 1 client: one QUIC connection, made on the first request, opened by the control
// stream's hellos (which set the sending rate); a bidirectional stream per TCP connection and per
// UDP session, the session's packets riding QUIC datagrams.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "common/runtime/async_mutex.hpp"
#include "transport/hysteria/carrier.hpp"
#include "transport/hysteria/defrag.hpp"
#include "transport/hysteria/udp_session.hpp"

namespace ferrox::transport::hysteria::v1 {

inline constexpr std::string_view kErrClosed = "closed";

struct ClientOptions {
  CarrierOptions carrier;
  quic::ClientOptions quic;  // sender and datagrams are set by the client, keep-alive when unset
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  std::string auth;
  bool fast_open = false;
  // Installs the sender for the server's declared receive rate (null: keep the stack's own).
  bool brutal = true;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);

  Task<Result<common::net::ConnPtr>> DialTcp(std::string host, uint16_t port);
  Task<Result<common::net::PacketConnPtr>> DialUdp();
  // Closes the connection; every later dial fails with "closed".
  Task<Error> Close();

  // The current connection (tests).
  quic::ConnectionPtr Current();

  struct Private {};
  Client(Private, ClientOptions options) : o_(std::move(options)) {}

 private:
  using SessionMap = std::map<uint32_t, std::weak_ptr<UdpSession>>;
  struct Opened {
    common::net::ConnPtr stream;
    quic::ConnectionPtr conn;
  };
  Task<Result<quic::ConnectionPtr>> Connect();
  Task<Result<Opened>> OpenStream();
  Task<void> ReceiveDatagrams(quic::ConnectionPtr conn, std::shared_ptr<SessionMap> sessions);

  ClientOptions o_;
  common::runtime::AsyncMutex reconnect_;
  quic::ConnectionPtr conn_;  // under reconnect_
  bool closed_ = false;       // under reconnect_
  std::mutex sessions_mu_;    // guards sessions_ and every map it has pointed to
  std::shared_ptr<SessionMap> sessions_ = std::make_shared<SessionMap>();
  std::mutex defrag_mu_;
  Defragger defrag_;
};

}  // namespace ferrox::transport::hysteria::v1
