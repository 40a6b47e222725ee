// The provider health check over stand-in proxies: at most ten tests at once, one run for a burst
// of requests and none within a second of the last, URL tasks with their filters, the lazy timer.
#include "adapter/provider/healthcheck.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "adapter/group/fakes.hpp"
#include "base/clock.hpp"
#include "common/runtime/task_group.hpp"
#include "support/co_run.hpp"

namespace ferrox::adapter::provider {
namespace {

using fakes::FakeProxy;
using fakes::FakeProxyPtr;
using Ranges = HealthCheck::Ranges;

// Names follow the index, node-0 up to node-(n-1), so a test can pair fakes[i] with the name a
// filter selects. With n at 0 the list is empty.
std::vector<FakeProxyPtr> Fakes(int n) {
  std::vector<FakeProxyPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(fakes::Member(fmt::format("node-{}", i)));
  return out;
}

// Sums the per-proxy counters, so with one URL a full run adds exactly the list size: 25 proxies
// give 25 after one run and 50 after two.
int TotalTests(const std::vector<FakeProxyPtr>& fakes) {
  int n = 0;
  for (const auto& f : fakes) n += f->tests;
  return n;
}

TEST(HealthCheck, Defaults) {
  // Without a URL of its own the check drops the interval of 60 and the 204 range it was given,
  // and reports 0 and "*". A timeout of 0 falls back to 5000 ms.
  auto empty = NewHealthCheck({}, "", 0, 60, true, *common::utils::NewUnsignedRanges<uint16_t>("204"));
  EXPECT_EQ(empty->Interval(), 0u);
  EXPECT_EQ(empty->ExpectedStatus().String(), "*");
  EXPECT_EQ(empty->Timeout(), std::chrono::milliseconds(5000));
  auto own = NewHealthCheck({}, "http://a.invalid/", 1500, 60, true, {});
  EXPECT_EQ(own->Interval(), 60u);
  EXPECT_EQ(own->Timeout(), std::chrono::milliseconds(1500));
}

TEST(HealthCheck, Registration) {
  auto hc = NewHealthCheck({}, "http://own.invalid/", 0, 0, true, {});
  // The second URL equals the check's own once its spaces are trimmed, so both registrations are
  // ignored. The check starts at interval 0, so a 30 taken over by mistake would show.
  hc->RegisterHealthCheckTask("  ", {}, "", 30);
  hc->RegisterHealthCheckTask(" http://own.invalid/ ", {}, "", 30);
  EXPECT_TRUE(hc->Extra().empty());
  EXPECT_EQ(hc->Interval(), 0u) << "an ignored registration takes no interval";

  const auto r204 = *common::utils::NewUnsignedRanges<uint16_t>("204");
  const auto r200 = *common::utils::NewUnsignedRanges<uint16_t>("200");
  // The filter splits at backticks, pieces are trimmed and blank ones dropped, which leaves "a"
  // and "b". The next call for the same URL adds "c" to that set but changes neither status nor
  // interval, and the empty filter after it adds nothing.
  hc->RegisterHealthCheckTask("http://g.invalid/", r204, "a` b ` `", 30);
  hc->RegisterHealthCheckTask("http://g.invalid/", r200, "c", 90);
  hc->RegisterHealthCheckTask("http://g.invalid/", r200, "", 90);
  EXPECT_EQ(hc->Interval(), 30u) << "the first registering group's interval";
  auto extra = hc->Extra();
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra["http://g.invalid/"].expectedStatus.String(), "204");
  EXPECT_EQ(extra["http://g.invalid/"].filters, (std::set<std::string>{"a", "b", "c"}));
}

TEST(HealthCheck, BoundedSharedAndReused) {
  // Time moves only through Advance, so the second Check below falls within the same second
  // however long the first run really took.
  ScopedManualClock clock;
  auto fakes = Fakes(25);
  std::atomic<int> running{0}, peak{0};
  for (auto& f : fakes) {
    // The closure refers to both counters, and the coroutine reaches them through the closure kept
    // in on_test. Counters and closure must therefore outlive every run, and on_test must not be
    // replaced while a test is suspended.
    f->on_test = [&](context::ContextPtr) -> Task<Result<uint16_t>> {
      const int now = ++running;
      // Raises peak to now unless it is already as high. A failed exchange reloads seen, so the
      // loop ends either when the store succeeds or when another test has recorded a larger value.
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // The pause keeps each test open while others start. Without a suspension here the tests
      // could finish one after another and peak would stay at 1.
      co_await ferrox::testing::Sleep(std::chrono::milliseconds(20));
      --running;
      co_return uint16_t{7};
    };
  }
  auto hc = NewHealthCheck(fakes::AsProxies(fakes), "http://own.invalid/", 0, 0, true, {});
  ferrox::testing::CoRunner run;
  // The check is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, so the frame holds its own reference.
  run.Run([](HealthCheckPtr hc) -> Task<void> {
    // A burst: five requests make one run.
    common::runtime::TaskGroup burst;
    const auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) burst.Spawn(ex, hc->Check());
    co_await burst.Wait();
  }(hc));
  EXPECT_EQ(TotalTests(fakes), 25);
  // The total of 25, not 125, shows that the five requests shared one run. The upper bound is the
  // limit on tests at once, and the lower one shows that they did overlap.
  EXPECT_LE(peak.load(), 10);
  EXPECT_GT(peak.load(), 1);

  run.Run(hc->Check());
  EXPECT_EQ(TotalTests(fakes), 25) << "within a second of the last run";
  // Exactly one second is enough: the next Check runs the whole list again and takes the total
  // from 25 to 50.
  clock->Advance(std::chrono::seconds(1));
  run.Run(hc->Check());
  EXPECT_EQ(TotalTests(fakes), 50);

  auto none = NewHealthCheck({}, "http://own.invalid/", 0, 0, true, {});
  run.Run(none->Check());  // an empty list returns at once
}

TEST(HealthCheck, UrlTasksAndFilters) {
  auto fakes = Fakes(3);  // node-0 … node-2
  auto hc = NewHealthCheck(fakes::AsProxies(fakes), "", 0, 0, true, {});
  // Pieces are alternatives, so g1 reaches node-1 and node-2, while the empty filter of g2 reaches
  // all three. That leaves node-0 with one URL and the others with two.
  hc->RegisterHealthCheckTask("http://g1.invalid/", {}, "node-1`node-2", 0);
  hc->RegisterHealthCheckTask("http://g2.invalid/", {}, "", 0);
  ferrox::testing::CoRunner run;
  run.Run(hc->Check());
  EXPECT_EQ(fakes[0]->urls, std::vector<std::string>{"http://g2.invalid/"}) << "the empty own URL is skipped";
  std::vector<std::string> urls = fakes[1]->urls;
  // Sorted because the test does not depend on which of the two URL tasks reaches the proxy first.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://g1.invalid/", "http://g2.invalid/"}));
}

TEST(HealthCheck, LazyTimer) {
  ScopedManualClock clock;
  auto fakes = Fakes(2);
  auto hc = NewHealthCheck(fakes::AsProxies(fakes), "http://own.invalid/", 0, 10, /*lazy=*/true, {});
  ferrox::testing::CoRunner run;
  run.Run([](HealthCheckPtr hc, ManualClock* clock, std::vector<FakeProxyPtr> fakes) -> Task<void> {
    common::runtime::TaskGroup loop;
    loop.Spawn(co_await asio::this_coro::executor, hc->Process());
    using ferrox::testing::Eventually;
    // The first run is over and the loop waits for its tick. Its own wait is looked for: a task an
    // earlier test of this process left behind may wait on the clock as well.
    const Duration tick = clock->Monotonic() + std::chrono::seconds(10);
    // Both conditions matter: the count shows that the two proxies were tested, and the wait shows
    // that the loop has reached its tick. Moving the clock earlier could make the loop count its
    // ten seconds from the later time.
    bool ready = co_await Eventually([&] { return TotalTests(fakes) == 2 && clock->HasWaitUntil(tick); });
    EXPECT_TRUE(ready) << "the first run ignores laziness";
    clock->Advance(std::chrono::seconds(10));
    // Waiting for the next tick: this one is over.
    const Duration next = clock->Monotonic() + std::chrono::seconds(10);
    // The wait for the following tick proves that the first one has been handled, so a count still
    // at 2 means a skipped run and not one yet to start.
    ready = co_await Eventually([&] { return clock->HasWaitUntil(next); });
    EXPECT_TRUE(ready);
    EXPECT_EQ(TotalTests(fakes), 2) << "untouched: the tick is skipped";
    // The interval is split in two so that Touch lands five seconds before the tick. The last use
    // is then newer than the ten-second interval, and the run adds two tests, giving 4.
    clock->Advance(std::chrono::seconds(5));
    hc->Touch();  // used within the last interval
    clock->Advance(std::chrono::seconds(5));
    ready = co_await Eventually([&] { return TotalTests(fakes) == 4; });
    EXPECT_TRUE(ready);
    EXPECT_EQ(TotalTests(fakes), 4);
    // Close has to come before Wait, because the loop would otherwise go on waiting for a clock
    // that nobody advances.
    hc->Close();
    co_await loop.Wait();
  }(hc, &*clock, fakes));
}

}  // namespace
}  // namespace ferrox::adapter::provider
