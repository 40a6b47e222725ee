#include "transport/hysteria/hop.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/fastrand.hpp"

namespace ferrox::transport::hysteria {

namespace {

std::optional<uint16_t> ParsePortNumber(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// The queue of received datagrams the sockets' readers feed and ReadFrom drains.
constexpr size_t kHopQueue = 1024;
constexpr size_t kHopReadSize = 65535;
// Sockets kept receiving after a hop until the server is heard on a newer one. A server that is
// behind answers the newest datagram it has read, which may have left a socket seconds ago: beyond
// kHopRetired sockets the oldest is closed only once it was left kHopLinger ago, and beyond
// kHopRetiredMax regardless (a bound on descriptors at short intervals).
constexpr size_t kHopRetired = 8;
constexpr size_t kHopRetiredMax = 64;
constexpr Duration kHopLinger = std::chrono::seconds(10);

class HopConn final : public HopPacketConn {
 public:
  HopConn(Executor ex, HopOptions o)
      : ex_(asio::make_strand(ex)), o_(std::move(o)), queue_(ex_, kHopQueue), timer_(ex_) {
    pseudo_ = common::net::Addr::Udp(common::net::AddrPort{o_.server, o_.ports.front()});
  }

  Error Start(common::net::PacketConnPtr first) {
    cur_ = Wrap(std::move(first));
    index_ = Draw();
    StartReader(cur_);
    common::runtime::Spawn(ex_, HopLoop(std::static_pointer_cast<HopConn>(shared_from_this())), "hysteria hop");
    return {};
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto [ec, pkt] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadFromResult{0, {}, Error::Closed()};
    const size_t n = std::min(buf.size(), pkt.size());
    std::copy_n(pkt.begin(), n, buf.begin());
    co_return ReadFromResult{n, pseudo_, {}};
  }

  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr&) override {
    common::net::PacketConnPtr conn;
    common::net::Addr to;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return IoResult{0, Error::Closed()};
      conn = cur_;
      to = common::net::Addr::Udp(common::net::AddrPort{o_.server, o_.ports[index_]});
    }
    co_return co_await conn->WriteTo(data, to);
  }

  Error Close() override {
    std::deque<common::net::PacketConnPtr> retired;
    common::net::PacketConnPtr cur;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      retired = std::exchange(retired_, {});
      left_.clear();
      cur = std::exchange(cur_, nullptr);
    }
    for (auto& pc : retired) pc->Close();
    Error err = cur ? cur->Close() : Error{};
    queue_.close();
    asio::post(ex_, [self = shared_from_this(), this] { timer_.cancel(); });
    return err;
  }

  common::net::Addr LocalAddr() const override {
    std::lock_guard lock(mu_);
    return cur_ ? cur_->LocalAddr() : common::net::Addr{};
  }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  common::net::Addr PseudoAddr() const override { return pseudo_; }
  uint64_t Hops() const override {
    std::lock_guard lock(mu_);
    return hops_;
  }
  void HopWhen(std::function<bool()> ready) override {
    std::lock_guard lock(mu_);
    ready_ = std::move(ready);
  }

 private:
  using Queue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<std::byte>)>;

  size_t Draw() const { return static_cast<size_t>(common::utils::FastRand64() % o_.ports.size()); }
  common::net::PacketConnPtr Wrap(common::net::PacketConnPtr pc) const {
    return o_.obfs ? NewObfsPacketConn(std::move(pc), o_.obfs) : pc;
  }

  void StartReader(common::net::PacketConnPtr pc) {
    common::runtime::Spawn(
        pc->GetExecutor(),
        [](std::shared_ptr<HopConn> self, common::net::PacketConnPtr pc) -> Task<void> {
          // One read buffer; each datagram is queued in a copy of its own size.
          std::vector<std::byte> buf(kHopReadSize);
          for (;;) {
            auto r = co_await pc->ReadFrom(buf);
            if (r.err && r.n == 0) co_return;  // closed by a hop or by Close
            self->Heard(pc);
            // A full queue drops the datagram rather than stall the socket.
            self->queue_.try_send(boost::system::error_code{}, std::vector<std::byte>(buf.begin(), buf.begin() + r.n));
          }
        }(std::static_pointer_cast<HopConn>(shared_from_this()), std::move(pc)),
        "hysteria hop reader");
  }

  // The server reached `pc`: it answers there or on a newer socket from now on, so the sockets
  // retired before `pc` are done. Until then they keep receiving: a server that has not yet seen a
  // datagram from the new port still answers the old one.
  void Heard(const common::net::PacketConnPtr& pc) {
    std::vector<common::net::PacketConnPtr> done;
    {
      std::lock_guard lock(mu_);
      if (retired_.empty()) return;
      auto end = pc == cur_ ? retired_.end() : std::find(retired_.begin(), retired_.end(), pc);
      if (end == retired_.end() && pc != cur_) return;
      done.assign(retired_.begin(), end);
      left_.erase(left_.begin(), left_.begin() + (end - retired_.begin()));
      retired_.erase(retired_.begin(), end);
    }
    for (auto& old : done) old->Close();
  }

  Task<void> HopLoop(std::shared_ptr<HopConn> self) {
    for (;;) {
      timer_.expires_after(o_.interval);
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        if (ready_ && !ready_()) continue;  // not yet: try again at the next tick
      }
      auto next = co_await o_.listen();
      if (!next) continue;  // stay on the current socket until the next tick
      common::net::PacketConnPtr old;
      auto fresh = Wrap(std::move(*next));
      const Duration now = GetClock().Monotonic();
      {
        std::lock_guard lock(mu_);
        if (closed_) {
          fresh->Close();
          co_return;
        }
        retired_.push_back(std::exchange(cur_, fresh));
        left_.push_back(now);
        if (retired_.size() > kHopRetiredMax || (retired_.size() > kHopRetired && now - left_.front() >= kHopLinger)) {
          old = std::move(retired_.front());
          retired_.pop_front();
          left_.pop_front();
        }
        index_ = Draw();
        ++hops_;
      }
      if (old) old->Close();
      StartReader(fresh);
    }
  }

  Executor ex_;
  HopOptions o_;
  common::net::Addr pseudo_;
  Queue queue_;
  asio::steady_timer timer_;  // on ex_ only
  mutable std::mutex mu_;     // guards the fields below
  std::function<bool()> ready_;
  std::deque<common::net::PacketConnPtr> retired_;  // oldest first
  std::deque<Duration> left_;                       // when each of retired_ was left
  common::net::PacketConnPtr cur_;
  size_t index_ = 0;
  uint64_t hops_ = 0;
  bool closed_ = false;
};

}  // namespace

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  for (auto item : ferrox::Split(text, ',')) {
    if (item.find('-') != std::string_view::npos) {
      auto parts = Split(item, '-');
      std::optional<uint16_t> a, b;
      if (parts.size() == 2) a = ParsePortNumber(parts[0]), b = ParsePortNumber(parts[1]);
      if (!a || !b) return Error::New(std::string(kErrInvalidPortRange));
      const auto [lo, hi] = std::minmax(*a, *b);
      for (uint32_t p = lo; p <= hi; ++p) ports.push_back(static_cast<uint16_t>(p));
      continue;
    }
    auto p = ParsePortNumber(item);
    if (!p) return Error::New(std::string(kErrInvalidPort));
    ports.push_back(*p);
  }
  if (ports.empty()) return Error::New(std::string(kErrInvalidPort));
  return ports;
}

Task<Result<HopPacketConnPtr>> NewHopPacketConn(Executor ex, HopOptions options) {
  if (options.ports.empty() || options.interval <= Duration::zero() || !options.listen) {
    co_return Error::New("port hopping needs ports and a positive interval");
  }
  auto first = co_await options.listen();
  if (!first) co_return first.error();
  auto conn = std::make_shared<HopConn>(std::move(ex), std::move(options));
  conn->Start(std::move(*first));
  co_return HopPacketConnPtr(conn);
}

}  // namespace ferrox::transport::hysteria
