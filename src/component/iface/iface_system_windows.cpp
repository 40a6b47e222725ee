// The interface table of Windows is not read yet: every lookup by name or address fails alike.
#include "component/iface/iface.hpp"

namespace ferrox::component::iface {

namespace {
constexpr const char* kNoTable = "interfaces: not supported on current platform";
}  // namespace

Result<std::vector<RawInterface>> SystemEnumerate() { return Error::New(kNoTable); }

}  // namespace ferrox::component::iface
