// No packet filter rules on Windows: its routes (device_windows.cpp) hold neither strict routes nor
// hardware-address lists.
#include "platform/tun/netfilter.hpp"

namespace ferrox::platform::tun {

bool NeedsFilter(const RouteOptions& options) {
  return options.strict_route || !options.include_mac.empty() || !options.exclude_mac.empty();
}

std::string FilterScript(const FilterSpec&) { return {}; }

Error InstallFilter(const FilterSpec&) { return Error::New("tun: not supported on current platform", ErrorKind::kNoSupport); }

Error RemoveFilter(int, int) { return {}; }

}  // namespace ferrox::platform::tun
