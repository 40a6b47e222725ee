// The system stack over the Windows device: a thread takes packets off the device's queue
// (platform/tun/wintun_windows.hpp) and packets are written back onto it. The device carries no
// offload header.
#include "listener/tun/system_stack.hpp"
#include "platform/tun/wintun_windows.hpp"

namespace ferrox::listener::tun {

Error SystemStack::StartPump() {
  platform::tun::PacketQueue* queue = platform::tun::QueueOf(*opts_.device);
  if (queue == nullptr) return Error::New("tun: the device has no packet queue");
  pump_ = std::thread([this] { Pump(); });
  return {};
}

void SystemStack::StopPump() {
  if (!pump_.joinable()) return;
  if (platform::tun::PacketQueue* queue = platform::tun::QueueOf(*opts_.device)) queue->Stop();
  if (pump_.get_id() != std::this_thread::get_id()) {
    pump_.join();
  } else {
    pump_.detach();
  }
}

bool SystemStack::WritePacket(std::span<const uint8_t> packet, const void*) {
  std::shared_lock lock(fd_mu_);
  if (closed_.load(std::memory_order_relaxed) || !opts_.device) return false;
  platform::tun::PacketQueue* queue = platform::tun::QueueOf(*opts_.device);
  return queue != nullptr && queue->Send(packet);
}

void SystemStack::Pump() {
  platform::tun::PacketQueue* queue = platform::tun::QueueOf(*opts_.device);
  Duration last_sweep = GetClock().Monotonic();
  platform::tun::PumpPackets(*queue, opts_.mtu, [&](std::span<uint8_t> packet) {
    HandleFrame(packet, nullptr);
    SweepDue(last_sweep);
  });
}

}  // namespace ferrox::listener::tun
