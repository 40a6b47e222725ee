// The system's interface table, from getifaddrs (with each interface's MTU by ioctl).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "component/iface/iface.hpp"

namespace ferrox::component::iface {

namespace {

// Copies out the raw address bytes and, if `ip` is given, sets it from them. A family other than
// AF_INET is read as IPv6, so the caller must filter families first.
std::vector<uint8_t> SockaddrBytes(const sockaddr* sa, IPAddr* ip) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    if (ip) *ip = IPAddr::FromSlice(b, 4);
    return {b, b + 4};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
  if (ip) *ip = IPAddr::FromSlice(b, 16);
  return {b, b + 16};
}

}  // namespace

Result<std::vector<RawInterface>> SystemEnumerate() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::Wrap("getifaddrs", Error::FromErrno(errno));
  std::map<int, RawInterface> by_index;  // the system's order is the index order
  // Serves only the MTU query; if it cannot be opened, the walk goes on and the MTUs stay 0.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    unsigned idx = ::if_nametoindex(a->ifa_name);
    // Index 0 means the name could not be resolved, for example because the interface vanished
    // after the listing was taken.
    if (idx == 0) continue;
    // The list has an entry per address, so one interface can come up several times; its index
    // gathers them into one record.
    auto [it, fresh] = by_index.try_emplace(static_cast<int>(idx));
    RawInterface& r = it->second;
    if (fresh) {
      r.index = static_cast<int>(idx);
      r.name = a->ifa_name;
      r.flags = a->ifa_flags;
      // Starts as a successful empty list, so an interface without addresses still reaches the
      // table.
      r.addrs = std::vector<RawAddress>{};
      ifreq req{};
      std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", a->ifa_name);
      if (sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0) r.mtu = req.ifr_mtu;
    }
    // An entry may carry no address; the interface itself is already recorded above.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    // The packet-family entry carries the hardware address, whose length is given by sll_halen.
    if (fam == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      r.hardware_addr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (fam == AF_INET || fam == AF_INET6) {
      RawAddress ra;
      SockaddrBytes(a->ifa_addr, &ra.ip);
      if (a->ifa_netmask) ra.mask = SockaddrBytes(a->ifa_netmask, nullptr);
      r.addrs->push_back(std::move(ra));
    }
  }
  if (sock >= 0) ::close(sock);
  ::freeifaddrs(list);
  std::vector<RawInterface> out;
  for (auto& [idx, r] : by_index) out.push_back(std::move(r));
  return out;
}

}  // namespace ferrox::component::iface
