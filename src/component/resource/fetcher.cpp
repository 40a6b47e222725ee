/*
 * Keeps a provider's content loaded and passes each new version to the owner's callback. Initial
 * tries the local copy and falls back to Update; these two and SideUpdate all end in LoadBuf,
 * which runs as blocking work under load_mu_ and compares digests before it parses. Initial then
 * calls StartPullLoop, which starts either a timed loop or a file watcher. Both lead back to
 * Update through UpdateWithLog, until Close cancels the shared context.
 */
#include "component/resource/fetcher.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "base/file_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/file_watcher.hpp"
#include "log/log.hpp"

namespace ferrox::component::resource {

using namespace asio::experimental::awaitable_operators;
using common::utils::HashType;
using constant::provider::VehicleType;

namespace {

// The local copy and its modification time; nullopt when it cannot be read.
std::optional<std::pair<std::vector<uint8_t>, Time>> ReadLocal(const std::string& path) {
  int64_t mtime_ns = 0;
  // The time is read before the bytes, so a write in between pairs new content with an older time,
  // which can only make the refresh come sooner.
  if (!os::ModifiedTime(path, &mtime_ns)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Splits nanoseconds into seconds and a remainder: 1500000000 becomes 1 s and 500000000 ns.
  return std::make_pair(std::move(bytes), Time::FromUnix(mtime_ns / 1000000000, mtime_ns % 1000000000));
}

}  // namespace

std::shared_ptr<FetcherCore> FetcherCore::New(std::string name, Duration interval,
                                              constant::provider::VehiclePtr vehicle, Parser parser,
                                              OnUpdate on_update) {
  // Shared ownership is required, because the methods below take shared and weak references to the
  // core.
  return std::make_shared<FetcherCore>(Private{}, std::move(name), interval, std::move(vehicle), std::move(parser),
                                       std::move(on_update));
}

FetcherCore::FetcherCore(Private, std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
                         Parser parser, OnUpdate on_update)
    : name_(std::move(name)),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      parser_(std::move(parser)),
      on_update_(std::move(on_update)),
      backoff_(2, false, std::min<Duration>(interval, std::chrono::seconds(10)), interval) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
}

// A running pull loop holds a reference, so this destructor cannot be what stops it: the owner has
// to call Close.
FetcherCore::~FetcherCore() { Close(); }

Time FetcherCore::UpdatedAt() const {
  std::lock_guard lock(load_mu_);
  return updated_at_;
}

FetcherCore::Loaded FetcherCore::LoadBuf(const std::optional<std::vector<uint8_t>>& bytes, const HashType& hash,
                                         bool write) {
  std::lock_guard lock(load_mu_);
  const Time now = GetClock().Now();
  if (hash == hash_) {
    // Initial judges staleness by the file's time, so an unchanged download still has to renew it.
    if (write) os::TouchFile(vehicle_->Path());  // a failure changes nothing
    updated_at_ = now;
    backoff_.Reset();
    return std::optional<std::any>();
  }
  if (!bytes) return std::optional<std::any>();
  // Parsing comes before writing, so content that does not parse never replaces the local copy.
  // hash_ also stays, and the same bytes would be parsed again next time.
  auto content = parser_(*bytes);
  if (!content) {
    backoff_.AddAttempt();
    return content.error();
  }
  backoff_.Reset();
  if (write) {
    // Returning here leaves hash_ unchanged and skips the callback, so the same content counts as
    // new on the next attempt.
    if (Error err = vehicle_->Write(*bytes)) return err;
  }
  updated_at_ = now;
  hash_ = hash;
  // The callback runs with load_mu_ held: calling UpdatedAt from it would deadlock.
  if (on_update_) on_update_(content.value());
  return std::optional<std::any>(std::move(content.value()));
}

Task<FetcherCore::Loaded> FetcherCore::Update() {
  HashType previous;
  {
    // The digest is copied so that the mutex is not held while the download suspends.
    std::lock_guard lock(load_mu_);
    previous = hash_;
  }
  HashType hash;
  auto bytes = co_await vehicle_->Read(ctx_, previous, hash);
  if (!bytes) {
    backoff_.AddAttempt();
    co_return bytes.error();
  }
  std::optional<std::vector<uint8_t>> content(std::move(bytes.value()));
  // A file vehicle's path is the source itself, and writing it back could wake the watcher on that
  // path.
  const bool write = vehicle_->Type() != VehicleType::kFile;
  auto self = shared_from_this();
  co_return co_await common::runtime::RunBlocking([&] { return LoadBuf(content, hash, write); });
}

Task<FetcherCore::Loaded> FetcherCore::SideUpdate(std::vector<uint8_t> bytes) {
  const HashType hash = common::utils::MakeHash(bytes);
  std::optional<std::vector<uint8_t>> content(std::move(bytes));
  auto self = shared_from_this();
  // These bytes came from outside the vehicle, so they are written to its path whatever its type.
  co_return co_await common::runtime::RunBlocking([&] { return LoadBuf(content, hash, true); });
}

Task<FetcherCore::Loaded> FetcherCore::Initial() {
  auto self = shared_from_this();
  // An unreadable local copy counts as a failed load: the content is fetched instead.
  auto local = co_await common::runtime::RunBlocking([&] { return ReadLocal(vehicle_->Path()); });
  if (local) {
    const Time mtime = local->second;
    std::optional<std::vector<uint8_t>> bytes(std::move(local->first));
    const HashType hash = common::utils::MakeHash(*bytes);
    auto loaded = co_await common::runtime::RunBlocking([&] { return LoadBuf(bytes, hash, false); });
    {
      std::lock_guard lock(load_mu_);
      // LoadBuf set the time to now; the file's own time replaces it so that the pull loop sees
      // the content's real age.
      updated_at_ = mtime;
    }
    if (loaded) {
      // With an interval of 60 minutes, a copy 90 minutes old is stale and one 20 minutes old is
      // not.
      const bool stale = GetClock().Now().Sub(mtime) > interval_;
      if (Error err = StartPullLoop(stale)) co_return err;
      co_return loaded;
    }
  }
  auto updated = co_await Update();
  // Started even when the update failed, so that a later pull or file change can still supply the
  // content.
  if (Error err = StartPullLoop(false)) co_return err;
  co_return updated;
}

Error FetcherCore::StartPullLoop(bool force) {
  if (vehicle_->Type() != VehicleType::kFile) {
    if (interval_ > Duration::zero() && !ctx_->IsDone()) {
      // Set before the spawn, so PullLoopRunning is already true while the task waits to start.
      loop_running_.store(true, std::memory_order_release);
      common::runtime::Spawn(PullLoop(shared_from_this(), force), "provider pull loop");
    }
    return {};
  }
  // The core owns the watcher, so a strong reference in the callback would keep both alive for
  // good.
  std::weak_ptr<FetcherCore> weak = weak_from_this();
  // The watcher's callback only starts a task: the task may hold the last reference, and the
  // watcher must never be destroyed from within its own callback.
  auto watcher = ca::FileWatcher::Start({vehicle_->Path()}, [weak] {
    common::runtime::Spawn(
        [](std::weak_ptr<FetcherCore> weak) -> Task<void> {
          if (auto self = weak.lock()) co_await self->UpdateWithLog();
        }(weak),
        "provider file change");
  });
  if (!watcher) return watcher.error();
  std::lock_guard lock(watcher_mu_);
  // Close cancels before it takes this mutex. Either the cancellation is seen here and the new
  // watcher is dropped, or Close finds it in watcher_.
  if (ctx_->IsDone()) return {};
  watcher_ = std::move(watcher.value());
  return {};
}

Duration FetcherCore::BackoffDelay(Duration limit) {
  if (backoff_.Attempt() < 1) return limit;
  // After failures the wait can only get shorter than `limit`, never longer.
  return std::min(limit, backoff_.ForAttempt(backoff_.Attempt()));
}

Task<void> FetcherCore::PullLoop(std::shared_ptr<FetcherCore> /*self*/, bool force) {
  // Clears the flag on whichever path the coroutine ends.
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag.store(false, std::memory_order_release); }
  } running{loop_running_};

  const Duration age = GetClock().Now().Sub(UpdatedAt());
  if (force) {
    log::Warnln("[Provider] {} not updated for a long time, force refresh", name_);
    co_await UpdateWithLog();
  }
  // The first wait is what remains of the interval: 60 minutes less an age of 20 gives 40. A file
  // time in the future makes the age negative, and the outer min caps the wait at one interval.
  Duration due = GetClock().Monotonic() + BackoffDelay(std::min(interval_, interval_ - age));
  for (;;) {
    co_await (SleepUntil(due) || ctx_->Done());
    if (ctx_->IsDone()) co_return;
    if (GetClock().Monotonic() < due) continue;  // woken early without the context ending
    co_await UpdateWithLog();
    // Counted from the end of the update, so a slow download does not eat into the next wait.
    due = GetClock().Monotonic() + BackoffDelay(interval_);
  }
}

Task<void> FetcherCore::UpdateWithLog() {
  auto loaded = co_await Update();
  if (!loaded) {
    log::Warnln("[Provider] {} pull error: {}", name_, loaded.error().Message());
  } else if (!loaded.value()) {
    log::Debugln("[Provider] {}'s content doesn't change", name_);
  } else {
    log::Infoln("[Provider] {}'s content update", name_);
  }
}

void FetcherCore::Close() {
  cancel_();
  std::unique_ptr<ca::FileWatcher> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    // Moved out so that the watcher is destroyed after the mutex is released.
    watcher = std::move(watcher_);
  }
}

}  // namespace ferrox::component::resource
