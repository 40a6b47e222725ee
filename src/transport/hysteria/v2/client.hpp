// The version 2 client: one QUIC connection, made on the first request and authenticated by one
// HTTP/3 request (which sets the sending rate); a bidirectional stream per TCP connection, and
// UDP sessions as QUIC datagrams under session IDs of the client's choosing.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "common/runtime/async_mutex.hpp"
#include "transport/hysteria/carrier.hpp"
#include "transport/hysteria/defrag.hpp"
#include "transport/hysteria/udp_session.hpp"
#include "transport/hysteria/v2/auth.hpp"

namespace ferrox::transport::hysteria::v2 {

inline constexpr std::string_view kErrUdpDisabled = "UDP not enabled";
inline constexpr size_t kDefaultUdpMtu = 1197;

struct ClientOptions {
  CarrierOptions carrier;
  quic::ClientOptions quic;  // sender and datagrams are set by the client, keep-alive when unset
  std::string password;
  uint64_t up = 0;    // bytes per second, 0 unset
  uint64_t down = 0;  // bytes per second, 0 unknown
  size_t udp_mtu = kDefaultUdpMtu;
  uint32_t cwnd = 0;  // BBR's initial window in packets when no rate is fixed (0: 32)
  AuthExchange auth;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);

  // A stream to "host:port".
  Task<Result<common::net::ConnPtr>> DialTcp(std::string address);
  Task<Result<common::net::PacketConnPtr>> DialUdp();
  // Closes with the normal code; later dials fail with "closed".
  Task<Error> Close();

  quic::ConnectionPtr Current();
  // The rate the client sends at after the last authentication (0: BBR).
  uint64_t SendRate();

  struct Private {};
  Client(Private, ClientOptions options) : o_(std::move(options)) {}

 private:
  struct Session {
    std::weak_ptr<UdpSession> conn;
    Defragger defrag;
  };
  struct State {
    quic::ConnectionPtr conn;
    AuthResult auth;
    bool udp = false;
    uint32_t next_session = 0;
    std::map<uint32_t, Session> sessions;
  };
  Task<Result<std::shared_ptr<State>>> Ready();
  Task<Result<std::shared_ptr<State>>> Connect();
  // `self` keeps the client for the task's life: the task goes on after Close, whose caller may
  // drop the last holder.
  Task<void> ReceiveDatagrams(std::shared_ptr<Client> self, std::shared_ptr<State> state);

  ClientOptions o_;
  common::runtime::AsyncMutex connect_;
  std::mutex mu_;  // guards the fields below and every State's sessions
  std::shared_ptr<State> state_;
  bool closed_ = false;
  uint64_t send_rate_ = 0;
};

}  // namespace ferrox::transport::hysteria::v2
