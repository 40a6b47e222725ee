// The TUIC server: QUIC connections on one datagram socket, every stream and datagram handed to
// the version its first byte names. Each version decides a connection's authentication once;
// commands wait for that decision, and a connection that has not authenticated in time is closed.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/utils/uuid.hpp"
#include "constant/tunnel.hpp"
#include "transport/quic/endpoint.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/tuic/protocol.hpp"

namespace ferrox::transport::tuic {

struct ServerOptions {
  // Takes over an accepted stream (starting its relay elsewhere); `user` is the authenticated UUID
  // (version 5) or empty. An error refuses the stream.
  std::function<Error(common::net::ConnPtr conn, socks5::Addr target, std::string user)> handle_tcp;
  // One complete UDP packet of an association whose client is at `source`. The packet's own
  // address names the association (one NAT session each), not the client.
  std::function<void(socks5::Addr target, constant::UDPPacketPtr packet, std::string user, common::net::Addr source)>
      handle_udp;
  quic::ServerOptions quic;
  std::vector<std::array<std::byte, 32>> tokens;  // version 4, GenTKN digests
  std::map<common::utils::UUID, std::string> users;  // version 5
  std::string congestion_controller;
  uint32_t cwnd = 32;
  Duration authentication_timeout = std::chrono::seconds(1);
  size_t max_udp_relay_packet_size = 1373;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  struct Private {};
  Server(Private, ServerOptions options, quic::ServerPtr quic);
  ~Server();
  static Result<std::shared_ptr<Server>> New(ServerOptions options, common::net::PacketConnPtr pc);

  // Accepts until the listener closes; that error.
  Task<Error> Serve();
  void Close();
  common::net::Addr LocalAddr() const { return quic_->LocalAddr(); }

 private:
  const std::shared_ptr<const ServerOptions> options_;
  const quic::ServerPtr quic_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace ferrox::transport::tuic
