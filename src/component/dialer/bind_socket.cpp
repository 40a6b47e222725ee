// Binding a socket to an interface and marking it, as the Linux kernel does both.
#include <sys/socket.h>

#include "component/dialer/bind.hpp"

namespace ferrox::component::dialer {

namespace {

// One option binds the socket whatever its family; bindControl reports a failure as "bind4" or
// "bind6" after the family the network names. By index first; by name where the kernel has no
// index option.
Error SetBoundInterface(int fd, int ifindex, const std::string& ifname) {
  Error e = common::sockopt::SetIntOption(fd, SOL_SOCKET, SO_BINDTOIFINDEX, ifindex);
  if (e && !ifname.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(), static_cast<socklen_t>(ifname.size())) == 0) {
      return {};
    }
  }
  return e;
}

}  // namespace

Control bindControl(int ifindex, std::string ifname, AddrPort remote) {
  return [ifindex, ifname = std::move(ifname), remote](const context::ContextPtr&, std::string_view network,
                                                       std::string_view address, int fd) -> Error {
    if (auto ap = AddrPort::Parse(address); ap && !ap->addr.IsGlobalUnicast()) return {};
    Error e = SetBoundInterface(fd, ifindex, ifname);
    if (!e) return {};
    if (network == "ip4" || network == "tcp4" || network == "udp4") return Error::Wrap("bind4", e);
    if (network == "ip6" || network == "tcp6" || network == "udp6") return Error::Wrap("bind6", e);
    return {};
  };
}

namespace {

// SO_MARK selects the policy rules that keep the engine's own traffic off a TUN device; a socket
// the kernel refuses to mark (no CAP_NET_ADMIN) could loop, so the refusal fails it.
Control markControl(int mark) {
  return [mark](const context::ContextPtr&, std::string_view, std::string_view, int fd) -> Error {
    if (Error e = common::sockopt::SetIntOption(fd, SOL_SOCKET, SO_MARK, mark)) return Error::Wrap("set routing mark", e);
    return {};
  };
}

}  // namespace

void bindMarkToDialer(int mark, SocketDialer& d, std::string_view, const IPAddr&) {
  d.controls.push_back(markControl(mark));
}
void bindMarkToListenConfig(int mark, ListenConfig& lc, std::string_view, std::string_view) {
  lc.controls.push_back(markControl(mark));
}

}  // namespace ferrox::component::dialer
