// HealthCheck: tests a provider's proxies against the provider's own test URL and the URLs that
// groups register with it, on a timer and on demand. The results land in each proxy's alive flag
// and delay history (the Proxy wrapper), where the groups read them.
//
// Every run goes through one Single with a one-second reuse period, so a burst of requests makes
// one run; a run tests at most kMaxConcurrentTests proxies at once. Close cancels the timer loop and
// every test in flight. All operations are safe from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "common/runtime/async_semaphore.hpp"
#include "common/runtime/task_group.hpp"
#include "common/singledo/singledo.hpp"
#include "common/utils/ranges.hpp"
#include "constant/adapters.hpp"
#include "context/context.hpp"

namespace ferrox::adapter::provider {

// Tests of one run that may be in flight at the same time.
inline constexpr size_t kMaxConcurrentTests = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  using Ranges = common::utils::IntRanges<uint16_t>;

  // A URL task registered by groups.
  struct extraOption {
    Ranges expectedStatus;
    std::set<std::string> filters;  // patterns; empty = every proxy
  };

  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms, uint32_t interval_s,
              bool lazy, Ranges expected);
  ~HealthCheck();

  // The timer loop: a first check at once, then one per interval (skipped while lazy and
  // untouched). Returns when Close is called. Start it only when Interval() is non-zero.
  Task<void> Process();
  // Runs one check now, joins the one running, or returns at once within a second of the last.
  Task<void> Check();
  // Records that the provider's proxies were just handed out.
  void Touch();
  // Adds a group's test URL (interval in seconds; taken only while the own interval is 0).
  void RegisterHealthCheckTask(std::string url, Ranges expected, std::string filter, unsigned interval);
  // Replaces the list the next runs test.
  void SetProxies(std::vector<constant::ProxyPtr> proxies);
  // Cancels the loop and the tests in flight. Idempotent.
  void Close();

  const std::string& Url() const { return url_; }
  // Seconds; 0 means no timer.
  uint32_t Interval() const;
  const Ranges& ExpectedStatus() const { return expected_; }
  bool Lazy() const { return lazy_; }
  Duration Timeout() const { return timeout_; }
  std::map<std::string, extraOption> Extra() const;

 private:
  static Task<Result<bool>> Run(std::shared_ptr<HealthCheck> self);
  // Queues a test of every selected proxy into `group`, waiting for a free slot of `slots`.
  Task<void> Execute(common::runtime::TaskGroup& group, common::runtime::AsyncSemaphore& slots, std::string url,
                     std::string id, const extraOption& option);
  std::vector<constant::ProxyPtr> Snapshot() const;

  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  const std::string url_;
  mutable std::mutex mu_;  // extra_, interval_ (registration), proxies_
  std::map<std::string, extraOption> extra_;
  std::vector<constant::ProxyPtr> proxies_;
  uint32_t interval_ = 0;
  const bool lazy_;
  const Ranges expected_;
  std::atomic<int64_t> last_touch_{0};  // Unix nanoseconds; 0 = never touched (the zero time)
  common::singledo::Single<bool> single_;
  const Duration timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

// Timeout 0 means 5000 ms. An empty URL forces the interval to 0 and the expected status to any.
HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout_ms,
                              uint32_t interval_s, bool lazy, HealthCheck::Ranges expected);

}  // namespace ferrox::adapter::provider
