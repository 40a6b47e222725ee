// Windows has no device for this stack to pump yet (platform/tun/device_windows.cpp): a start
// fails as opening the device does, and a packet handed in is counted and dropped.
#include "listener/tun/system_stack.hpp"

namespace ferrox::listener::tun {
namespace {
constexpr const char* kNoSystemStack = "tun: not supported on current platform";
}  // namespace

SystemStack::SystemStack(Private, Options options) : opts_(std::move(options)), nat_(std::chrono::seconds(75)) {}

SystemStack::~SystemStack() { Close(); }

Result<std::shared_ptr<SystemStack>> SystemStack::Start(Options) {
  return Error::New(kNoSystemStack, ErrorKind::kNoSupport);
}

Error SystemStack::Close() {
  closed_ = true;
  return {};
}

bool SystemStack::WritePacket(std::span<const uint8_t>, const void*) { return false; }

void SystemStack::HandleFrame(std::span<uint8_t>, const void*) {
  ++counters_.packets;
  ++counters_.unsupported;
}

}  // namespace ferrox::listener::tun
