/*
 * Places sessions to one server on a pool of shared underlays. Dial asks PickUnderlay for a
 * carrier, either a random usable one or a fresh one from NewUnderlay, opens a stream on it and
 * exchanges the request and reply, or leaves that to RequestFirstConn when no_wait is set. The
 * Carrier classes hide whether an underlay is a TCP multiplexer or UDP. A background SweepLoop
 * closes idle underlays and stops once the list is empty. The list and the sweep flag are shared
 * under mu_, which is released before dialing, sleeping or closing carriers.
 */
#include "transport/mieru/client.hpp"

#include <sodium.h>

#include "base/clock.hpp"
#include "common/net/early_conn.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/request.hpp"
#include "transport/mieru/udp.hpp"

namespace ferrox::transport::mieru {

namespace {

// A session handed out before its request went out: the request travels in front of the first
// write, in the same write, or alone when a read comes first (the reply must be asked for).
class RequestFirstConn final : public common::net::WrapperConn {
 public:
  RequestFirstConn(common::net::ConnPtr inner, std::vector<std::byte> request)
      : WrapperConn(std::move(inner)), request_(std::move(request)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    // The fast path once the request is out: no lock is taken. The acquire load pairs with the
    // release stores below.
    if (sent_.load(std::memory_order_acquire)) co_return co_await Inner()->Write(data);
    auto guard = co_await mu_.ScopedLock();
    if (!guard) co_return IoResult{0, Error::Canceled()};
    // Checked again under the lock, because another write or Flush may have sent the request while
    // this one waited. Without it the moved-from request_ would be used and the data sent as if it
    // were the first.
    if (sent_.load(std::memory_order_acquire)) co_return co_await Inner()->Write(data);
    std::vector<std::byte> first = std::move(request_);
    first.insert(first.end(), data.begin(), data.end());
    IoResult r = co_await Inner()->Write(first);
    // Set even when the write failed: the request has been moved out and part of it may be on the
    // wire, so it must not be sent again.
    sent_.store(true, std::memory_order_release);
    // The caller must see only its own bytes counted. With a 20-byte request and 100 bytes of
    // data, a write of 120 reports 100, and one that stopped at 15 reports 0.
    const size_t head = first.size() - data.size();
    co_return IoResult{r.n > head ? r.n - head : 0, r.err};
  }
  using WrapperConn::Write;

  // Sends the request alone unless a write took it already.
  Task<Error> Flush() {
    auto guard = co_await mu_.ScopedLock();
    if (!guard) co_return Error::Canceled();
    if (sent_.load(std::memory_order_acquire)) co_return Error{};
    IoResult r = co_await Inner()->Write(request_);
    sent_.store(true, std::memory_order_release);
    co_return r.err;
  }

 private:
  common::runtime::AsyncMutex mu_;
  std::atomic<bool> sent_{false};
  std::vector<std::byte> request_;  // under mu_ until sent
};

constexpr Duration kSweepInterval = std::chrono::seconds(15);
constexpr Duration kIdleUnderlay = std::chrono::seconds(120);
constexpr Duration kReplyTimeout = std::chrono::seconds(10);
// A UDP underlay keeps the key of the slot it started in: after this, new sessions go elsewhere.
constexpr Duration kUdpUnderlayNewSessions = std::chrono::seconds(60);
// 512 MiB. The 64-bit type matters, because Usable shifts this left by up to 3, and 4 GiB does not
// fit in 32 bits.
constexpr uint64_t kRetireBytesBase = uint64_t{512} << 20;

// The codec is moved into the mux session, so the carrier keeps a shared hold on its traffic
// counters to read them from outside.
class MuxCarrier final : public Client::Carrier {
 public:
  MuxCarrier(mux::SessionPtr session, std::shared_ptr<Traffic> traffic)
      : session_(std::move(session)), traffic_(std::move(traffic)) {}
  Task<Result<common::net::ConnPtr>> Open() override {
    CO_TRY(auto stream, co_await session_->Open());
    co_return common::net::ConnPtr(std::move(stream));
  }
  bool IsClosed() const override { return session_->IsClosed(); }
  size_t NumSessions() const override { return session_->NumStreams(); }
  uint64_t Carried() const override {
    // Relaxed loads suffice, since the figure is only compared with a retirement threshold and
    // orders no other data.
    return std::max(traffic_->sent.load(std::memory_order_relaxed), traffic_->received.load(std::memory_order_relaxed));
  }
  void Close() override { session_->Close(); }

 private:
  mux::SessionPtr session_;
  std::shared_ptr<Traffic> traffic_;
};

class UdpCarrier final : public Client::Carrier {
 public:
  explicit UdpCarrier(std::shared_ptr<UdpUnderlay> u) : u_(std::move(u)) {}
  Task<Result<common::net::ConnPtr>> Open() override { co_return u_->Open(); }
  bool IsClosed() const override { return u_->IsClosed(); }
  size_t NumSessions() const override { return u_->NumSessions(); }
  uint64_t Carried() const override { return u_->Carried(); }
  void Close() override { u_->Close(); }

 private:
  std::shared_ptr<UdpUnderlay> u_;
};

// Draws a port with equal weight for each port rather than each range. For 1000-1001 and 2000-2000
// the total is 3: picks 0 and 1 fall in the first range, and pick 2 becomes 0 after the
// subtraction and gives 2000. A port listed in two ranges counts twice. `ranges` must not be
// empty, which NewUnderlay checks.
uint16_t PickPort(const std::vector<common::utils::Range<uint16_t>>& ranges) {
  uint32_t total = 0;
  // Widened to 32 bits because the range 0-65535 holds 65536 ports.
  for (const auto& r : ranges) total += static_cast<uint32_t>(r.End() - r.Start()) + 1;
  uint32_t pick = randombytes_uniform(total);
  for (const auto& r : ranges) {
    const uint32_t size = static_cast<uint32_t>(r.End() - r.Start()) + 1;
    if (pick < size) return static_cast<uint16_t>(r.Start() + pick);
    pick -= size;
  }
  return ranges.front().Start();
}

}  // namespace

Client::Client(Private, ClientOptions options, DialOut dial, DialPacketOut dial_packet)
    : options_(std::move(options)), dial_(std::move(dial)), dial_packet_(std::move(dial_packet)) {}

std::shared_ptr<Client> Client::New(ClientOptions options, DialOut dial, DialPacketOut dial_packet) {
  return std::make_shared<Client>(Private{}, std::move(options), std::move(dial), std::move(dial_packet));
}

Client::~Client() { Close(); }

Error Client::Close() {
  std::vector<Underlay> gone;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock and the carriers are closed outside it, so a slow close
    // does not hold up other users of mu_. A running sweep loop finds the list empty on its next
    // pass and ends.
    gone.swap(underlays_);
  }
  for (auto& u : gone) u.carrier->Close();
  return {};
}

size_t Client::NumUnderlays() const {
  std::lock_guard lock(mu_);
  return underlays_.size();
}

Task<Result<common::net::ConnPtr>> Client::Dial(ContextPtr ctx, std::vector<std::byte> request) {
  CO_TRY(auto underlay, co_await PickUnderlay(ctx));
  CO_TRY(common::net::ConnPtr stream, co_await underlay->Open());
  if (options_.no_wait) {
    auto early = std::make_shared<RequestFirstConn>(std::move(stream), std::move(request));
    // The callback holds `early` by shared pointer, so the connection outlives this call. It reads
    // the reply from the inner stream, after Flush has made sure that the request went out.
    co_return common::net::ConnPtr(common::net::NewEarlyConn(early, [early]() -> Task<Error> {
      if (Error e = co_await early->Flush()) co_return e;
      co_return co_await ReadReply(*early->Inner());
    }));
  }
  // One deadline covers both the request and the reply. It is lifted before the stream is handed
  // out, otherwise the session would fail ten seconds after it began.
  stream->SetDeadline(common::net::DeadlineAfter(kReplyTimeout));
  Error err = (co_await stream->Write(request)).err;
  if (!err) err = co_await ReadReply(*stream);
  if (err) {
    stream->Close();
    co_return err;
  }
  stream->SetDeadline(common::net::kNoDeadline);
  co_return common::net::ConnPtr(std::move(stream));
}

bool Client::Usable(const Underlay& u, Duration now) const {
  if (u.carrier->IsClosed()) return false;
  // An explicit retire_bytes wins; otherwise factor 0 gives 512 MiB, 1 gives 1 GiB and 3 gives 4
  // GiB. Carrying exactly the limit still counts as usable.
  const uint64_t limit = options_.retire_bytes > 0 ? options_.retire_bytes
                                                   : kRetireBytesBase << std::clamp(options_.reuse_factor, 0, 3);
  if (u.carrier->Carried() > limit) return false;
  return !options_.udp || now - u.created < kUdpUnderlayNewSessions;
}

// With n usable underlays and reuse factor f, one of n·f + 1 equal chances opens a new underlay.
Task<Result<Client::CarrierPtr>> Client::PickUnderlay(ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(underlays_, [](const Underlay& u) { return u.carrier->IsClosed(); });
    const Duration now = GetClock().Monotonic();
    // These pointers go into underlays_ and hold only while the lock is held and the list is
    // unchanged.
    std::vector<Underlay*> usable;
    for (auto& u : underlays_) {
      if (Usable(u, now)) usable.push_back(&u);
    }
    // A factor of 0, or no usable underlay, makes this 0: a new underlay is opened, and the
    // division below is never reached with a zero factor.
    const auto choices = static_cast<uint32_t>(usable.size() * static_cast<size_t>(options_.reuse_factor));
    if (choices > 0) {
      const uint32_t r = randombytes_uniform(choices + 1);
      if (r < choices) {
        // With two usable underlays and factor 3 there are 6 choices and r runs from 0 to 6: 0-2
        // take the first, 3-5 the second, and 6 opens a new one.
        Underlay& u = *usable[r / static_cast<uint32_t>(options_.reuse_factor)];
        // The session is not open yet, so a sweep could still count none. Clearing the mark
        // restarts the idle period instead of letting an old one run out under the new session.
        u.idle_since.reset();
        co_return u.carrier;
      }
    }
  }
  // Outside the block above on purpose: dialing suspends, and a std::mutex must not be held across
  // that.
  co_return co_await NewUnderlay(std::move(ctx));
}

Task<Result<Client::CarrierPtr>> Client::NewUnderlay(ContextPtr ctx) {
  if (options_.ports.empty()) co_return Error::New("mieru: no server port");
  const std::string addr = common::net::JoinHostPort(options_.server, std::to_string(PickPort(options_.ports)));
  // The key of the slot the underlay starts in serves it for its whole life.
  const Key key = KeyFor(HashedPassword(options_.username, options_.password), SlotOf(GetClock().Now().UnixMilli()));
  CarrierPtr carrier;
  if (options_.udp) {
    if (!dial_packet_) co_return Error::New("mieru: no UDP dialer");
    CO_TRY(auto dialed, co_await dial_packet_(std::move(ctx), addr));
    carrier = std::make_shared<UdpCarrier>(UdpUnderlay::Start(std::move(dialed.pc), std::move(dialed.server), key,
                                                              options_.username, Shaping::From(options_.pattern)));
  } else {
    CO_TRY(auto conn, co_await dial_(std::move(ctx), addr));
    const Shaping shaping = Shaping::From(options_.pattern);
    auto codec = std::make_unique<UnderlayCodec>(true, key, options_.username, shaping);
    // Taken before the codec moves into the session below; session_places is read before that move
    // for the same reason.
    auto traffic = codec->traffic();
    if (codec->session_places()) conn = NewFragmentingConn(std::move(conn), codec->session_places(), *shaping.tcp_fragment_sleep_ms);
    carrier = std::make_shared<MuxCarrier>(
        mux::Session::Start(std::move(conn), std::move(codec), mux::SessionOptions{.client = true}), std::move(traffic));
  }
  bool start_sweep;
  {
    std::lock_guard lock(mu_);
    underlays_.push_back(Underlay{carrier, GetClock().Monotonic(), std::nullopt});
    // Only the caller that flips the flag starts a loop, so at most one runs per client. SweepLoop
    // clears the flag under this same lock when it sees an empty list, so an underlay added here
    // is either seen by the running loop or starts a new one.
    start_sweep = !std::exchange(sweeping_, true);
  }
  // The loop gets a weak pointer, so the sweep does not keep an unused client alive.
  if (start_sweep) common::runtime::Spawn(SweepLoop(weak_from_this()), "mieru underlay sweep");
  co_return carrier;
}

// An underlay seen without sessions twice, kIdleUnderlay apart (or at once when nothing reuses
// underlays or it takes no new sessions), is closed.
void Client::Sweep() {
  std::vector<CarrierPtr> idle;
  {
    std::lock_guard lock(mu_);
    const Duration now = GetClock().Monotonic();
    std::erase_if(underlays_, [&](Underlay& u) {
      if (u.carrier->IsClosed()) return true;
      if (u.carrier->NumSessions() > 0) {
        u.idle_since.reset();
        return false;
      }
      // A retired underlay takes no new sessions, so having none now means it is finished and it
      // skips the waiting period.
      const bool retired = !Usable(u, now);
      // The first sighting only marks the underlay, even with reuse factor 0, which keeps a pass
      // that falls between the creation of an underlay and its first session from closing it.
      if (!u.idle_since && !retired) {
        u.idle_since = now;
        return false;
      }
      // Reaching this test without being retired means idle_since is set, so the dereference
      // holds. Marked at 0 s, an underlay survives a pass at 105 s and goes at 120 s; with factor
      // 0 it goes on the pass after the mark.
      if (!retired && options_.reuse_factor > 0 && now - *u.idle_since < kIdleUnderlay) return false;
      idle.push_back(u.carrier);
      return true;
    });
  }
  for (auto& s : idle) s->Close();
}

Task<void> Client::SweepLoop(std::weak_ptr<Client> weak) {
  for (;;) {
    co_await SleepFor(kSweepInterval);
    // The strong reference lasts for one pass and is dropped before the next sleep, so the client
    // can be destroyed between passes, and the loop then ends here.
    auto self = weak.lock();
    if (!self) co_return;
    self->Sweep();
    // Declared after `self`, so it unlocks first. If `self` is the last reference, the client's
    // destructor runs next and takes this same mutex in Close.
    std::lock_guard lock(self->mu_);
    if (self->underlays_.empty()) {
      self->sweeping_ = false;
      co_return;
    }
  }
}

}  // namespace ferrox::transport::mieru
