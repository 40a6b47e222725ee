// The TUN inbound: a kernel TUN device whose packets the system stack turns into TCP connections,
// UDP datagrams and ICMP echoes for the routing core (inbound type Tun), with the DNS hijack, the
// automatic routes and, with `auto-detect-interface`, the dialer's interface finder that keeps the
// engine's own direct connections off the device.
//
// New, Close and OnReload run in the registry's (or a named inbound's) task, never concurrently
// for one listener; the stack serves traffic on threads of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "constant/tunnel.hpp"
#include "listener/config/tun.hpp"
#include "listener/tun/handler.hpp"
#include "listener/tun/system_stack.hpp"

namespace ferrox::listener::tun {

using Additions = std::vector<adapter::inbound::Addition>;

// The device name used when none is configured.
inline constexpr std::string_view kDefaultDeviceName = "tessarin";

class Listener {
 public:
  // Starts a listener or leaves nothing behind.
  static Result<std::shared_ptr<Listener>> New(constant::TunnelPtr tunnel, Additions additions, config::Tun options);
  ~Listener();

  // "name([v4 prefixes],[v6 prefixes]), mtu: N, auto route: B, auto redir: false, ip stack: S".
  const std::string& Address() const { return addrStr_; }
  // Tears everything down; returns the last close error. Final.
  Error Close();
  // Puts this listener's interface finder back into the dialer's slot when the slot is empty.
  void OnReload();
  // The options as the listener runs them (defaults applied).
  const config::Tun& Options() const { return options_; }
  const SystemStack* Stack() const { return stack_.get(); }

  struct Private {};
  Listener(Private) {}

 private:
  class InterfaceFinder;

  bool closed_ = false;
  config::Tun options_;
  TunHandlerPtr handler_;
  std::string tunName_;
  std::string addrStr_;
  SystemStackPtr stack_;
  std::unique_ptr<platform::tun::Routes> routes_;
  std::unique_ptr<platform::tun::DefaultInterfaceMonitor> monitor_;  // with auto-route or interface detection
  std::shared_ptr<InterfaceFinder> finder_;
  std::vector<std::string> dnsServerIp_;
  int32_t ownMark_ = 0;  // the routing mark this listener gave the dialer (strict routes)
  std::shared_ptr<const void> transparent_;  // held while the listener lives
};
using ListenerPtr = std::shared_ptr<Listener>;

// "a:b" range texts into ranges of `bits` bits: "missing ':' in range: ", "missing range start: ",
// "missing range end: ", "parse range start: ", "parse range end: " (numbers with 0x, 0o, 0b or a
// leading 0 for octal). Start greater than end is not checked.
Result<std::vector<std::pair<uint32_t, uint32_t>>> ParseRanges(const std::vector<std::string>& texts, int bits);

}  // namespace ferrox::listener::tun
