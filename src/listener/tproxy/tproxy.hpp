// Transparent TCP and UDP for iptables TPROXY rules: the sockets accept traffic addressed to any
// destination, which is the connection's (or datagram's) target; UDP replies leave from that
// original destination, so the client sees the server it meant to reach. Needs CAP_NET_ADMIN.
// No LAN gate, no authentication.
#pragma once

#include <atomic>

#include "common/net/listener.hpp"
#include "listener/proxy_server.hpp"

namespace ferrox::listener::tproxy {


// A plain TCP listener on `address` (not through the shared listen settings), made transparent
// when asked before it binds.
Result<common::net::ListenerPtr> BindTCP(std::string_view address, bool transparent);

// "DEFAULT-TPROXY" without additions.
Result<StreamServerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  std::string Address() const { return local_; }
  std::string RawAddress() const { return addr_; }
  // Marks the listener closed and closes the socket. Any thread.
  Error Close();

  struct State;
  struct Private {};
  UDPListener(Private, std::shared_ptr<State> st, std::string addr, std::string local)
      : st_(std::move(st)), addr_(std::move(addr)), local_(std::move(local)) {}

 private:
  std::shared_ptr<State> st_;
  std::string addr_;
  std::string local_;
};
using UDPListenerPtr = std::shared_ptr<UDPListener>;

// "DEFAULT-TPROXY" without additions.
Result<UDPListenerPtr> NewUDP(std::string_view address, constant::TunnelPtr tunnel, Additions additions);

}  // namespace ferrox::listener::tproxy
