// Windows has no kernel TUN device: its TUN listener is to drive a user-space adapter driver and the
// IP helper's route table instead. Until that road is built, opening a device or installing routes
// is not offered, and the default-interface queries find none.
#include "platform/tun/device.hpp"

namespace ferrox::platform::tun {

namespace {
constexpr const char* kNoDevice = "tun: not supported on current platform";
Error NotSupported() { return Error::New(kNoDevice, ErrorKind::kNoSupport); }
}  // namespace

Device::~Device() { Close(); }

Error Device::Close() { return {}; }

Result<std::unique_ptr<Device>> Device::Open(const DeviceOptions&) { return NotSupported(); }

Routes::~Routes() { Remove(); }

Result<std::unique_ptr<Routes>> Routes::Install(const Device&, const DeviceOptions&, const RouteOptions&) {
  return NotSupported();
}

Error Routes::Remove() { return {}; }

std::string DefaultInterfaceName() { return {}; }

DefaultInterfaceMonitor::~DefaultInterfaceMonitor() { Close(); }

Result<std::unique_ptr<DefaultInterfaceMonitor>> DefaultInterfaceMonitor::Start(Callback) { return NotSupported(); }

void DefaultInterfaceMonitor::Close() {}

void DefaultInterfaceMonitor::Run() {}

std::string InterfaceNameByAddr(const IPAddr&) { return {}; }

}  // namespace ferrox::platform::tun
