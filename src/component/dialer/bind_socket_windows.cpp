// Binding a socket to an interface as Windows does it: the unicast-interface options of both
// families, each socket given both. Windows sockets take no routing mark.
#include "component/dialer/bind.hpp"

#include <fmt/format.h>

namespace ferrox::component::dialer {

namespace {

// IP_UNICAST_IF takes the index in network byte order, IPV6_UNICAST_IF in host byte order.
Error SetUnicastInterface6(int fd, int ifindex) {
  if (Error e = common::sockopt::SetIntOption(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, ifindex)) return Error::Wrap("bind6", e);
  return {};
}

Error SetUnicastInterface4(int fd, int ifindex) {
  const int big_endian = static_cast<int>(htonl(static_cast<u_long>(ifindex)));
  if (Error e = common::sockopt::SetIntOption(fd, IPPROTO_IP, IP_UNICAST_IF, big_endian)) return Error::Wrap("bind4", e);
  return {};
}

// A UDP socket listening on the wildcard address is dual-stack: toward an IPv4 peer, its IPv4
// binding is the one that counts, and a refused IPv6 one is excused.
Error Udp6Result(const Error& e6, const Error& e4, std::string_view address, const AddrPort& remote) {
  const auto local = AddrPort::Parse(address);
  const bool wildcard = !local || local->addr.IsUnspecified();
  if (!e6 || !wildcard || !remote.addr.Unmap().Is4()) return e6;
  if (!e4) return {};
  return Error::WrapText(fmt::format("{} ({})", e6.Message(), e4.Message()), e6);
}

}  // namespace

Control bindControl(int ifindex, std::string, AddrPort remote) {
  return [ifindex, remote](const context::ContextPtr&, std::string_view network, std::string_view address,
                           int fd) -> Error {
    if (auto ap = AddrPort::Parse(address); ap && !ap->addr.IsGlobalUnicast()) return {};
    const Error e6 = SetUnicastInterface6(fd, ifindex);
    const Error e4 = SetUnicastInterface4(fd, ifindex);
    if (network == "ip4" || network == "tcp4" || network == "udp4") return e4;
    if (network == "ip6" || network == "tcp6") return e6;
    if (network == "udp6") return Udp6Result(e6, e4, address, remote);
    return {};
  };
}

void bindMarkToDialer(int, SocketDialer&, std::string_view, const IPAddr&) { printMarkWarn(); }
void bindMarkToListenConfig(int, ListenConfig&, std::string_view, std::string_view) { printMarkWarn(); }

}  // namespace ferrox::component::dialer
