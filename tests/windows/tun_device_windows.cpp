// The TUN device's road on Windows, for the wine tests (tests/windows/wine_program.sh). wine has no
// wintun driver, so the device itself cannot run here: opening one must fail with the error that
// names the missing wintun.dll, and what runs above the device (the packet pump, the system stack)
// is driven through a stand-in queue.
// Prints one line per check; exits 0 when all pass. (In the test executable this file compiles to
// nothing.)
#ifdef FERROX_BUILD_WINE_PROGRAM
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "listener/tun/packet.hpp"
#include "listener/tun/system_stack.hpp"
#include "platform/tun/device.hpp"
#include "platform/tun/wintun_windows.hpp"

namespace {

using namespace ferrox;
using namespace ferrox::platform::tun;

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Packets handed in by the test; Receive waits for the next one or Stop, as the driver's does.
class StandInQueue final : public PacketQueue {
 public:
  void Push(std::vector<uint8_t> packet) {
    std::lock_guard lock(mu_);
    in_.push_back(std::move(packet));
    cv_.notify_all();
  }
  Result<size_t> Receive(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !in_.empty(); });
      if (stopped_) return size_t{0};
      std::vector<uint8_t> p = std::move(in_.front());
      in_.pop_front();
      if (p.size() > buf.size()) continue;
      std::copy(p.begin(), p.end(), buf.begin());
      return p.size();
    }
  }
  bool Send(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    out_.emplace_back(packet.begin(), packet.end());
    cv_.notify_all();
    return true;
  }
  // The first packet the system was handed, waiting for it a while.
  std::optional<std::vector<uint8_t>> Sent() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !out_.empty(); })) return std::nullopt;
    return out_.front();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> out_;
  bool stopped_ = false;
};

void MissingDriver() {
  DeviceOptions o;
  o.name = "tessarin";
  o.inet4 = {Prefix::Parse("198.18.0.1/30").value()};
  auto device = Device::Open(o);
  const std::string text = device ? "opened" : device.error().Message();
  Check(!device && text.starts_with(kNoWintun) && text.size() > kNoWintun.size() + 2,
        "without wintun.dll the device does not open: " + text);
  // The answer is kept: a second open says the same at once.
  auto again = Device::Open(o);
  Check(!again && again.error().Message() == text, "a second open gives the same error");
}

void Pump() {
  StandInQueue queue;
  std::vector<std::vector<uint8_t>> seen;
  std::mutex seen_mu;
  std::thread pump([&] {
    PumpPackets(queue, 1500, [&](std::span<uint8_t> p) {
      std::lock_guard lock(seen_mu);
      seen.emplace_back(p.begin(), p.end());
    });
  });
  const std::vector<std::vector<uint8_t>> sent = {{0x45, 1, 2}, std::vector<uint8_t>(1500, 0x60), {0x45}};
  for (const auto& p : sent) queue.Push(p);
  const ULONGLONG end = ::GetTickCount64() + 10000;
  auto count = [&] {
    std::lock_guard lock(seen_mu);
    return seen.size();
  };
  while (count() < sent.size() && ::GetTickCount64() < end) ::Sleep(10);
  queue.Stop();  // ends the pump's wait
  pump.join();
  Check(seen == sent, "the pump hands on every packet in order and whole, and ends when the queue stops");
  Check(!queue.Send(std::vector<uint8_t>{0x45}), "a stopped queue takes no packet");
}

// An ICMP echo request from `src` to `dst` (IPv4 texts), checksums complete.
std::vector<uint8_t> EchoRequest(const char* src, const char* dst) {
  std::vector<uint8_t> p = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 1, 0, 0};
  for (const char* a : {src, dst}) {
    const auto b = common::net::IPAddr::Parse(a).value().As4Bytes();
    p.insert(p.end(), b.begin(), b.end());
  }
  const uint16_t ip_sum = ~listener::tun::ChecksumFold(listener::tun::ChecksumAdd(std::span(p).first(20)));
  p[10] = ip_sum >> 8, p[11] = ip_sum & 0xff;
  const std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'p', 'i', 'n', 'g'};
  p.insert(p.end(), icmp.begin(), icmp.end());
  const uint16_t sum = ~listener::tun::ChecksumFold(listener::tun::ChecksumAdd(std::span(p).subspan(20)));
  p[22] = sum >> 8, p[23] = sum & 0xff;
  return p;
}

// The system stack over a device whose queue is a stand-in: an echo request it answers itself comes
// back onto the queue as the reply.
void StackOverStandIn() {
  auto owned = std::make_unique<StandInQueue>();
  StandInQueue* queue = owned.get();
  DeviceOptions o;
  o.name = "stand-in";
  o.file_descriptor = AdoptQueue(std::move(owned));
  auto device = Device::Open(o);
  if (!device) return Check(false, "a device over an adopted queue opens: " + device.error().Message());
  listener::tun::SystemStack::Options so;
  so.device = std::move(*device);
  // The stack listens on the device's address: a loopback one, which the host has.
  so.inet4 = Prefix::Parse("127.0.0.1/8").value();
  so.handler = std::make_shared<listener::tun::TunHandler>(nullptr, std::vector<common::net::AddrPort>{},
                                                           std::vector<Prefix>{*so.inet4}, std::vector<Prefix>{}, true);
  so.mtu = 1500;
  auto stack = listener::tun::SystemStack::Start(std::move(so));
  if (!stack) return Check(false, "the system stack starts over the device: " + stack.error().Message());
  queue->Push(EchoRequest("10.0.0.2", "192.0.2.7"));
  auto reply = queue->Sent();
  auto view = reply ? listener::tun::Parse(*reply) : std::nullopt;
  Check(view && (*reply)[view->l4] == 0 && view->src.ip.ToIPAddr().String() == "192.0.2.7" &&
            view->dst.ip.ToIPAddr().String() == "10.0.0.2" && listener::tun::ChecksumsValid(*reply, *view),
        "the stack answers an echo through the device's queue");
  Check((*stack)->Counters().packets.load() == 1, "the stack counted the packet it read");
  // The queue goes with the device: its number names no device any more.
  Check(!(*stack)->Close() && !Device::Open(o), "closing the stack closes the device");
}

}  // namespace

int main() {
  std::thread([] {
    ::Sleep(60 * 1000);
    std::puts("FAIL the test ran out of time");
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();
  MissingDriver();
  Pump();
  StackOverStandIn();
  std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}
#endif  // FERROX_BUILD_WINE_PROGRAM
