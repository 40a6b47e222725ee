// The system stack over a kernel TUN device: a thread polls the device's descriptor beside an
// eventfd that Close signals, and packets are written back with write(2) (writev(2) behind the
// offload header).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "listener/tun/system_stack.hpp"

namespace ferrox::listener::tun {

Error SystemStack::StartPump() {
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return Error::FromErrno(errno);
  pump_ = std::thread([this] { Pump(); });
  return {};
}

void SystemStack::StopPump() {
  if (pump_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof(one));
    if (pump_.get_id() != std::this_thread::get_id()) {
      pump_.join();
    } else {
      pump_.detach();
    }
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

bool SystemStack::WritePacket(std::span<const uint8_t> packet, const void* offload) {
  std::shared_lock lock(fd_mu_);
  if (closed_.load(std::memory_order_relaxed) || !opts_.device || opts_.device->Fd() < 0) return false;
  const size_t hs = opts_.device->VnetHeaderSize();
  if (hs == 0) return ::write(opts_.device->Fd(), packet.data(), packet.size()) == static_cast<ssize_t>(packet.size());
  // An all-zero header: a whole packet with its checksums complete.
  static const platform::tun::VnetHeader kPlain{};
  iovec iov[2] = {{const_cast<void*>(offload ? offload : &kPlain), hs},
                  {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return ::writev(opts_.device->Fd(), iov, 2) == static_cast<ssize_t>(hs + packet.size());
}

void SystemStack::Pump() {
  // An IP packet is at most 64 KiB, offloaded or not; the offload header comes before it.
  const size_t hs = opts_.device->VnetHeaderSize();
  std::vector<uint8_t> buf(65536 + hs);
  platform::tun::VnetHeader offload{};
  const int fd = opts_.device->Fd();
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  Duration last_sweep = GetClock().Monotonic();
  while (!closed_.load(std::memory_order_relaxed)) {
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      if (hs == 0) {
        HandleFrame({buf.data(), static_cast<size_t>(n)}, nullptr);
      } else if (static_cast<size_t>(n) < hs) {
        counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      } else {
        std::memcpy(&offload, buf.data(), sizeof(offload));
        HandleFrame({buf.data() + hs, static_cast<size_t>(n) - hs}, &offload);
      }
    }
    SweepDue(last_sweep);
  }
}

}  // namespace ferrox::listener::tun
