#include "transport/mieru/client.hpp"

#include <sodium.h>

#include "base/clock.hpp"
#include "common/net/early_conn.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/mieru/codec.hpp"
#include "transport/mieru/request.hpp"

namespace ferrox::transport::mieru {

namespace {

// A session handed out before its request went out: the request travels in front of the first
// write, in the same write, or alone when a read comes first (the reply must be asked for).
class RequestFirstConn final : public common::net::WrapperConn {
 public:
  RequestFirstConn(common::net::ConnPtr inner, std::vector<std::byte> request)
      : WrapperConn(std::move(inner)), request_(std::move(request)) {}

  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (sent_.load(std::memory_order_acquire)) co_return co_await Inner()->Write(data);
    auto guard = co_await mu_.ScopedLock();
    if (!guard) co_return IoResult{0, Error::Canceled()};
    if (sent_.load(std::memory_order_acquire)) co_return co_await Inner()->Write(data);
    std::vector<std::byte> first = std::move(request_);
    first.insert(first.end(), data.begin(), data.end());
    IoResult r = co_await Inner()->Write(first);
    sent_.store(true, std::memory_order_release);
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

uint16_t PickPort(const std::vector<common::utils::Range<uint16_t>>& ranges) {
  uint32_t total = 0;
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

Client::Client(Private, ClientOptions options, DialOut dial) : options_(std::move(options)), dial_(std::move(dial)) {}

std::shared_ptr<Client> Client::New(ClientOptions options, DialOut dial) {
  return std::make_shared<Client>(Private{}, std::move(options), std::move(dial));
}

Client::~Client() { Close(); }

Error Client::Close() {
  std::vector<Underlay> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(underlays_);
  }
  for (auto& u : gone) u.session->Close();
  return {};
}

size_t Client::NumUnderlays() const {
  std::lock_guard lock(mu_);
  return underlays_.size();
}

Task<Result<common::net::ConnPtr>> Client::Dial(ContextPtr ctx, std::vector<std::byte> request) {
  CO_TRY(auto underlay, co_await PickUnderlay(ctx));
  CO_TRY(auto stream, co_await underlay->Open());
  if (options_.no_wait) {
    auto early = std::make_shared<RequestFirstConn>(std::move(stream), std::move(request));
    co_return common::net::ConnPtr(common::net::NewEarlyConn(early, [early]() -> Task<Error> {
      if (Error e = co_await early->Flush()) co_return e;
      co_return co_await ReadReply(*early->Inner());
    }));
  }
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

// With n underlays and reuse factor f, one of n·f + 1 equal chances opens a new underlay.
Task<Result<mux::SessionPtr>> Client::PickUnderlay(ContextPtr ctx) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(underlays_, [](const Underlay& u) { return u.session->IsClosed(); });
    const auto choices = static_cast<uint32_t>(underlays_.size() * static_cast<size_t>(options_.reuse_factor));
    if (choices > 0) {
      const uint32_t r = randombytes_uniform(choices + 1);
      if (r < choices) {
        Underlay& u = underlays_[r / static_cast<uint32_t>(options_.reuse_factor)];
        u.idle_since.reset();
        co_return u.session;
      }
    }
  }
  co_return co_await NewUnderlay(std::move(ctx));
}

Task<Result<mux::SessionPtr>> Client::NewUnderlay(ContextPtr ctx) {
  if (options_.ports.empty()) co_return Error::New("mieru: no server port");
  const std::string addr = common::net::JoinHostPort(options_.server, std::to_string(PickPort(options_.ports)));
  CO_TRY(auto conn, co_await dial_(std::move(ctx), addr));
  // The key of the slot the underlay starts in serves it for its whole life.
  const Key key = KeyFor(HashedPassword(options_.username, options_.password), SlotOf(GetClock().Now().UnixMilli()));
  auto codec = std::make_unique<UnderlayCodec>(true, key, options_.username, Shaping::From(options_.pattern));
  auto session = mux::Session::Start(std::move(conn), std::move(codec), mux::SessionOptions{.client = true});
  bool start_sweep;
  {
    std::lock_guard lock(mu_);
    underlays_.push_back(Underlay{session, std::nullopt});
    start_sweep = !std::exchange(sweeping_, true);
  }
  if (start_sweep) common::runtime::Spawn(SweepLoop(weak_from_this()), "mieru underlay sweep");
  co_return session;
}

// An underlay seen without sessions twice, kIdleUnderlay apart (or at once when nothing reuses
// underlays), is closed.
void Client::Sweep() {
  std::vector<mux::SessionPtr> idle;
  {
    std::lock_guard lock(mu_);
    const Duration now = GetClock().Monotonic();
    std::erase_if(underlays_, [&](Underlay& u) {
      if (u.session->IsClosed()) return true;
      if (u.session->NumStreams() > 0) {
        u.idle_since.reset();
        return false;
      }
      if (!u.idle_since) {
        u.idle_since = now;
        return false;
      }
      if (options_.reuse_factor > 0 && now - *u.idle_since < kIdleUnderlay) return false;
      idle.push_back(u.session);
      return true;
    });
  }
  for (auto& s : idle) s->Close();
}

Task<void> Client::SweepLoop(std::weak_ptr<Client> weak) {
  for (;;) {
    co_await SleepFor(kSweepInterval);
    auto self = weak.lock();
    if (!self) co_return;
    self->Sweep();
    std::lock_guard lock(self->mu_);
    if (self->underlays_.empty()) {
      self->sweeping_ = false;
      co_return;
    }
  }
}

}  // namespace ferrox::transport::mieru
