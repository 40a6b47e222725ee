// The system's own listing of its interfaces, before the table is built from it. Each system has
// its own form: getifaddrs on Linux (enumerate.cpp), the IP helper's adapter list on Windows
// (enumerate_windows.cpp).
#pragma once

#include "component/iface/iface.hpp"

namespace ferrox::component::iface {

Result<std::vector<RawInterface>> SystemEnumerate();

}  // namespace ferrox::component::iface
