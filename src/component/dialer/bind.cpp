/*
 * Ties sockets to a named interface in two ways. The bindIface functions queue a control that acts
 * later on the open descriptor; the fallback functions instead pick one of the interface's own
 * addresses through LookupLocalAddrFromIfaceName and make it the local address. ICMPControl takes
 * the first way, but chooses its interface each time the hook runs.
 */
#include "component/dialer/bind.hpp"

#include <cerrno>
#include <charconv>
#include <mutex>

#include "component/dialer/settings.hpp"
#include "constant/settings.hpp"
#include "component/iface/iface.hpp"
#include "log/log.hpp"

namespace ferrox::component::dialer {

namespace {

uint16_t ParseBindPort(std::string_view text) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Overflow leaves v at 0, so it needs its own test to clamp like any other large number: "70000"
  // gives 65535, while "80x" and empty text give 0.
  if (ec == std::errc::result_out_of_range) return 65535;
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v > 65535 ? 65535 : static_cast<uint16_t>(v);
}

}  // namespace

Error bindIfaceToDialer(std::string_view ifname, SocketDialer& d, std::string_view, const IPAddr& destination) {
  auto i = iface::ResolveInterface(ifname);
  if (!i) return i.error();
  d.controls.push_back(bindControl((*i)->Index, (*i)->Name, AddrPort{destination, 0}));
  return {};
}

Result<std::string> bindIfaceToListenConfig(std::string_view ifname, ListenConfig& lc, std::string_view,
                                            std::string address, const AddrPort& remote) {
  auto i = iface::ResolveInterface(ifname);
  if (!i) return i.error();
  lc.controls.push_back(bindControl((*i)->Index, (*i)->Name, remote));
  return address;
}

Result<AddrPort> LookupLocalAddrFromIfaceName(std::string_view ifname, std::string_view network,
                                              const IPAddr& destination, uint16_t port) {
  auto i = TRY(iface::ResolveInterface(ifname));
  IPAddr dst = destination.Unmap();
  Result<common::net::Prefix> picked = iface::ErrAddrNotFound();
  if (network == "tcp4" || network == "udp4") {
    picked = i->PickIPv4Addr(dst);
  } else if (network == "tcp6" || network == "udp6") {
    picked = i->PickIPv6Addr(dst);
  } else {
    // With no family in the network name the destination decides; an invalid one, as the listen
    // path passes, means IPv4.
    picked = dst.IsValid() && !dst.Is4() ? i->PickIPv6Addr(dst) : i->PickIPv4Addr(dst);
  }
  if (!picked) return picked.error();
  if (!network.starts_with("tcp") && !network.starts_with("udp")) return iface::ErrAddrNotFound();
  return AddrPort{picked->Addr(), port};
}

Error fallbackBindIfaceToDialer(std::string_view ifname, SocketDialer& d, std::string_view network,
                                const IPAddr& destination) {
  if (!destination.IsGlobalUnicast()) return {};
  // Only the address is replaced: a local port the dialer already asks for is kept.
  uint16_t port = d.local_addr ? d.local_addr->port : 0;
  auto local = LookupLocalAddrFromIfaceName(ifname, network, destination, port);
  if (!local) return local.error();
  d.local_addr = *local;
  return {};
}

Result<std::string> fallbackBindIfaceToListenConfig(std::string_view ifname, ListenConfig&, std::string_view network,
                                                    std::string address, const AddrPort&) {
  std::string port_text = "0";
  if (auto hp = common::net::SplitHostPort(address)) port_text = hp->port;
  auto local = TRY(LookupLocalAddrFromIfaceName(ifname, network, IPAddr(), ParseBindPort(port_text)));
  return local.String();
}

void printMarkWarn() {
  static std::once_flag once;
  std::call_once(once, [] { log::Warnln("Routing mark on socket is not supported on current platform"); });
}

Control ICMPControl(const IPAddr& destination) {
  // The destination is captured by copy, so the hook may outlive the call that made it.
  return [destination](const context::ContextPtr&, std::string_view network, std::string_view address,
                       int fd) -> Error {
    // This dialer opens nothing: it only collects the controls, which are then run on the given
    // descriptor before the hook returns.
    SocketDialer d;
    std::string name = constant::CurrentSettings()->interface_name;
    if (name.empty()) {
      // The finder is asked only when the settings name no interface; if it yields no name either,
      // the socket stays unbound.
      if (auto finder = GlobalInterfaceFinder.Load()) name = finder->FindInterfaceName(destination);
    }
    if (!name.empty()) {
      if (Error e = bindIfaceToDialer(name, d, network, destination)) return e;
    }
    if (const int32_t mark = RoutingMark(); mark != 0) bindMarkToDialer(mark, d, network, destination);
    return common::sockopt::RunControls(d.controls, nullptr, network, address, fd);
  };
}

}  // namespace ferrox::component::dialer
