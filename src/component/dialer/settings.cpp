/*
 * Picks the routing mark for dials that name none and sets the initial fast-open state from the
 * kernel's setting.
 */
#include "component/dialer/settings.hpp"

#include <fstream>

#include "constant/settings.hpp"

namespace ferrox::component::dialer {

namespace {

bool KernelRefusesFastOpen() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_fastopen");
  int mode = 1;
  // A file that is missing or does not parse counts as no refusal.
  if (!(in >> mode)) return false;
  // Mode 2 gives 2 & 1 = 0, refused; mode 3 gives 1, allowed.
  return (mode & 1) == 0;  // bit 0: client side enabled
}

}  // namespace

std::atomic<int32_t> TunRoutingMark{0};

int32_t RoutingMark() {
  const int32_t configured = constant::ReadSettings([](const constant::Settings& s) { return s.routing_mark; });
  return configured != 0 ? configured : TunRoutingMark.load();
}
resolver::SparseSlot<InterfaceFinder> GlobalInterfaceFinder;
std::atomic<bool> TfoUnavailable{KernelRefusesFastOpen()};

}  // namespace ferrox::component::dialer
