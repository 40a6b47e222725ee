/*
 * Measures proxies by running their URL tests, on a timer and on request. Process is the timer
 * loop and calls Check; Check hands Run to single_, which merges requests close in time; Run calls
 * Execute for the own URL and then for the registered ones; Execute spawns a TestOne per matching
 * proxy. The proxy list, the registered URLs and the interval are shared under mu_, and runs work
 * on copies. A registration that is to supply the interval must come before Process starts,
 * because the loop reads it once.
 */
#include "adapter/provider/healthcheck.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapter/provider/pieces.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/uuid.hpp"
#include "log/log.hpp"
#include "rules/regexp.hpp"

namespace ferrox::adapter::provider {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr Duration kDefaultTimeout = std::chrono::milliseconds(5000);
// A finished run is reused by checks arriving within this period.
constexpr Duration kReusePeriod = std::chrono::seconds(1);

// Trimmed, non-empty pieces between backticks.
void AddFilters(std::set<std::string>& out, std::string_view filter) {
  // For example "a ` ` b" adds a and b, and the set drops repeats.
  for (const auto& piece : SplitAll(TrimSpace(filter), '`')) {
    if (std::string p(TrimSpace(piece)); !p.empty()) out.insert(std::move(p));
  }
}

// Arguments are taken by value because the task outlives the loop step that spawned it. slots
// points into Run's frame, which stays until the group has finished.
Task<void> TestOne(context::ContextPtr parent, Duration timeout, constant::ProxyPtr proxy, std::string url,
                   std::string id, HealthCheck::Ranges expected, common::runtime::AsyncSemaphore* slots) {
  auto [ctx, cancel] = context::WithTimeout(parent, timeout);
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", proxy->Name(), url, id);
  (void)co_await proxy->URLTest(ctx, url, expected);
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", proxy->Name(), url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
  slots->Release();
}

}  // namespace

// interval_ and expected_ test url_ and not the parameter, which has been moved from by then. This
// needs url_ to stay declared before them in the class.
HealthCheck::HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                         uint32_t interval_s, bool lazy, Ranges expected)
    : url_(std::move(url)),
      proxies_(std::move(proxies)),
      interval_(url_.empty() ? 0 : interval_s),
      lazy_(lazy),
      expected_(url_.empty() ? Ranges{} : std::move(expected)),
      single_(kReusePeriod),
      timeout_(timeout_ms == 0 ? kDefaultTimeout : Duration(std::chrono::milliseconds(timeout_ms))) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
}

// Process holds a shared pointer to this object, so the destructor cannot run while the loop does.
// Close is what ends a running loop.
HealthCheck::~HealthCheck() { cancel_(); }

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                              uint32_t interval_s, bool lazy, HealthCheck::Ranges expected) {
  return std::make_shared<HealthCheck>(std::move(proxies), std::move(url), timeout_ms, interval_s, lazy,
                                       std::move(expected));
}

uint32_t HealthCheck::Interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

std::map<std::string, HealthCheck::extraOption> HealthCheck::Extra() const {
  std::lock_guard lock(mu_);
  return extra_;
}

std::vector<constant::ProxyPtr> HealthCheck::Snapshot() const {
  std::lock_guard lock(mu_);
  return proxies_;
}

void HealthCheck::SetProxies(std::vector<constant::ProxyPtr> proxies) {
  std::lock_guard lock(mu_);
  proxies_ = std::move(proxies);
}

void HealthCheck::Close() { cancel_(); }

void HealthCheck::Touch() { last_touch_.store(GetClock().Now().UnixNano(), std::memory_order_release); }

Task<void> HealthCheck::Process() {
  auto self = shared_from_this();
  const Duration interval = std::chrono::seconds(Interval());
  if (interval <= Duration::zero()) co_return;
  const auto ex = co_await asio::this_coro::executor;
  // The first run ignores laziness: the proxies start with a known state.
  common::runtime::Spawn(ex, [](HealthCheckPtr h) -> Task<void> { co_await h->Check(); }(self), "health check");
  Duration next = GetClock().Monotonic() + interval;
  while (true) {
    co_await (SleepUntil(next) || ctx_->Done());
    if (ctx_->IsDone()) co_return;
    // A ticker drops the ticks a slow run missed instead of firing them in a burst.
    next += interval;
    // With a 300 s interval and the 900 s deadline noticed at 1300 s, next becomes 1200, which is
    // past, and is moved to 1600.
    if (const Duration now = GetClock().Monotonic(); next <= now) next = now + interval;
    const int64_t touched = last_touch_.load(std::memory_order_acquire);
    const Duration idle = std::chrono::nanoseconds(GetClock().Now().UnixNano() - touched);
    // With a 300 s interval, a touch 299 s ago lets the run go ahead and one 300 s ago does not.
    if (lazy_ && (touched == 0 || idle >= interval)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await Check();
  }
}

Task<void> HealthCheck::Check() {
  // Returning before single_ keeps an empty list from counting as a finished run, which would hold
  // back a check made just after proxies arrive.
  if (Snapshot().empty()) co_return;
  auto self = shared_from_this();
  // Named: a temporary handed straight to a coroutine is destroyed twice by g++ 12.
  auto run = [self] { return Run(self); };
  (void)co_await single_.Do(run);
}

Task<Result<bool>> HealthCheck::Run(std::shared_ptr<HealthCheck> self) {
  const std::string id = common::utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  common::runtime::TaskGroup group;
  common::runtime::AsyncSemaphore slots(kMaxConcurrentTests);
  const extraOption own{self->expected_, {}};
  co_await self->Execute(group, slots, self->url_, id, own);
  for (const auto& [url, option] : self->Extra()) co_await self->Execute(group, slots, url, id, option);
  // The spawned tests use slots, a local of this frame, so the frame must not end before they do.
  co_await group.Wait();
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

Task<void> HealthCheck::Execute(common::runtime::TaskGroup& group, common::runtime::AsyncSemaphore& slots,
                                std::string url, std::string id, const extraOption& option) {
  url = TrimSpace(url);
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    co_return;
  }
  rules::RegexpPtr filter;
  if (!option.filters.empty()) {
    std::string joined;
    for (const auto& f : option.filters) joined += (joined.empty() ? "" : "|") + f;
    auto re = rules::Regexp::Compile(joined);
    if (!re) {
      // Groups register only patterns that compile alone; their union compiles too. Should a
      // foreign caller break that, the URL is left untested rather than tested for everyone.
      log::Warnln("health check filter of {} does not compile: {}", url, re.error());
      co_return;
    }
    filter = *re;
  }
  const auto ex = co_await asio::this_coro::executor;
  // The list is read anew for each URL, so a list replaced during a run is seen by the URLs still
  // to come.
  for (const auto& proxy : Snapshot()) {
    if (filter && !filter->MatchString(proxy->Name())) continue;
    // The slot taken here is released at the end of TestOne, so with ten tests in flight this
    // waits for one to finish.
    if (!co_await slots.Acquire()) co_return;
    group.Spawn(ex, TestOne(ctx_, timeout_, proxy, url, id, option.expectedStatus, &slots), "health test");
  }
}

void HealthCheck::RegisterHealthCheckTask(std::string url, Ranges expected, std::string filter, unsigned interval) {
  url = TrimSpace(url);
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lock(mu_);
  // Done before the lookup, so a URL that is already registered can still supply the interval.
  if (interval_ == 0) interval_ = interval;
  if (auto it = extra_.find(url); it != extra_.end()) {
    // The first registration's status ranges stay and just the filters grow: "A" followed by "B`C"
    // gives three patterns.
    AddFilters(it->second.filters, filter);
    log::Debugln("health check url: {} exists", url);
    return;
  }
  extraOption option{std::move(expected), {}};
  AddFilters(option.filters, filter);
  extra_.emplace(std::move(url), std::move(option));
}

}  // namespace ferrox::adapter::provider
