// The TUN device's road on Windows, for the wine tests (tests/windows/wine_program.sh). wine has no
// wintun driver, so the device itself cannot run here: opening one must fail with the error that
// names the missing wintun.dll, and the packet pump above the device is driven by a stand-in queue.
// Prints one line per check; exits 0 when all pass. (In the test executable this file compiles to
// nothing.)
#ifdef FERROX_BUILD_WINE_PROGRAM
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    return true;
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
  std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}
#endif  // FERROX_BUILD_WINE_PROGRAM
