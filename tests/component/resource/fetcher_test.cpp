// The resource fetcher over a scripted vehicle: start from the local copy or a fetch, skipping
// unchanged content, and the pull loop's back-off, driven through the manual clock.
#include "component/resource/fetcher.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "component/geodata/fixture.hpp"
#include "component/resource/vehicle.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"

namespace ferrox::component::resource {
namespace {

using common::utils::HashType;
using constant::provider::VehicleType;
using ferrox::testing::WaitFor;

// A remote vehicle answering from a script; records the clock at every read.
class ScriptedVehicle final : public constant::provider::Vehicle {
 public:
  explicit ScriptedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  std::string Url() const override { return "scripted"; }
  VehicleType Type() const override { return VehicleType::kHTTP; }
  Task<Result<std::vector<uint8_t>>> Read(context::ContextPtr, const HashType&, HashType& hash) override {
    std::lock_guard lock(mu_);
    reads_.push_back(GetClock().Monotonic());
    if (script_.empty()) co_return Error::New("nothing scripted");
    Result<std::string> next = std::move(script_.front());
    script_.pop_front();
    if (!next) co_return next.error();
    hash = common::utils::MakeHash(next.value());
    co_return std::vector<uint8_t>(next.value().begin(), next.value().end());
  }
  Error Write(std::span<const uint8_t> content) override { return SafeWrite(path_, content); }

  void Push(Result<std::string> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  std::vector<Duration> Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  std::string path_;
  std::mutex mu_;
  std::deque<Result<std::string>> script_;
  std::vector<Duration> reads_;
};

// Content "ok:<x>" parses to x; anything else fails.
Result<std::string> Parse(std::span<const uint8_t> bytes) {
  std::string s(bytes.begin(), bytes.end());
  if (s.rfind("ok:", 0) != 0) return Error::New("bad content");
  return s.substr(3);
}

class FetcherTest : public ::testing::Test {
 protected:
  using F = Fetcher<std::string>;
  std::unique_ptr<F> New(Duration interval) {
    return std::make_unique<F>("p", interval, vehicle_, Parse, [this](const std::string& v) {
      std::lock_guard lock(mu_);
      updates_.push_back(v);
    });
  }
  void Stop(F& f) {
    f.Close();
    ASSERT_TRUE(WaitFor([&] { return !f.PullLoopRunning(); }));
  }
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }

  testgeo::TempDir dir_;
  std::shared_ptr<ScriptedVehicle> vehicle_ = std::make_shared<ScriptedVehicle>(dir_ / "copy");
  ferrox::testing::CoRunner run_;
  std::mutex mu_;
  std::vector<std::string> updates_;
};

TEST_F(FetcherTest, LocalCopyFirstThenFetchesAndSkipsUnchangedContent) {
  testgeo::WriteFile(vehicle_->Path(), "ok:local");
  auto f = New(Duration::zero());
  auto first = run_.Run(f->Initial());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "local");
  EXPECT_TRUE(vehicle_->Reads().empty());

  // The same bytes again: no parse, no callback, the file's times touched.
  ::utimensat(AT_FDCWD, vehicle_->Path().c_str(), std::array<timespec, 2>{{{1, 0}, {1, 0}}}.data(), 0);
  vehicle_->Push(std::string("ok:local"));
  auto same = run_.Run(f->Update());
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  struct stat st {};
  ::stat(vehicle_->Path().c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1);

  // New content is parsed, written to the local copy and announced; a failed parse keeps it.
  vehicle_->Push(std::string("ok:remote"));
  auto fresh = run_.Run(f->Update());
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(testgeo::ReadFile(vehicle_->Path()), "ok:remote");
  vehicle_->Push(std::string("garbage"));
  EXPECT_FALSE(run_.Run(f->Update()));
  EXPECT_EQ(testgeo::ReadFile(vehicle_->Path()), "ok:remote");
  EXPECT_EQ(Updates(), (std::vector<std::string>{"local", "remote"}));

  auto side = run_.Run(f->SideUpdate({'o', 'k', ':', 's'}));
  ASSERT_TRUE(side && *side);
  EXPECT_EQ(testgeo::ReadFile(vehicle_->Path()), "ok:s");
  Stop(*f);
}

TEST_F(FetcherTest, UnusableLocalCopyMeansFetch) {
  testgeo::WriteFile(vehicle_->Path(), "not parseable");
  auto f = New(Duration::zero());
  vehicle_->Push(Error::New("offline"));
  auto r = run_.Run(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "offline");
  vehicle_->Push(std::string("ok:x"));
  auto again = run_.Run(f->Initial());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "x");
  Stop(*f);
}

TEST_F(FetcherTest, PullLoopBacksOffAfterFailures) {
  ScopedManualClock clock(Time::FromSystem(std::chrono::system_clock::now()));
  testgeo::WriteFile(vehicle_->Path(), "ok:cached");
  auto f = New(std::chrono::hours(1));
  ASSERT_TRUE(run_.Run(f->Initial()));
  ASSERT_TRUE(f->PullLoopRunning());
  for (int i = 0; i < 3; ++i) vehicle_->Push(Error::New("down"));
  vehicle_->Push(std::string("ok:back"));
  vehicle_->Push(std::string("ok:later"));

  // Each step: just short of the expected delay nothing is read; at it, one read.
  const Duration steps[] = {std::chrono::hours(1), std::chrono::seconds(20), std::chrono::seconds(40),
                            std::chrono::seconds(80), std::chrono::hours(1)};
  size_t reads = 0;
  // The loop waits on the clock between reads: time moves only once that wait is in place.
  auto loop_waits = [&] { return WaitFor([&] { return clock->Pending() == 1; }); };
  for (Duration step : steps) {
    ASSERT_TRUE(loop_waits()) << FormatDuration(step);
    clock->Advance(step - std::chrono::seconds(1));
    // The loop's wait is not due yet: it is still in place, and nothing was read.
    EXPECT_EQ(clock->Pending(), 1u) << "woken before " << FormatDuration(step);
    EXPECT_EQ(vehicle_->Reads().size(), reads) << "read before " << FormatDuration(step);
    clock->Advance(std::chrono::seconds(1));
    ++reads;
    ASSERT_TRUE(WaitFor([&] { return vehicle_->Reads().size() == reads; })) << FormatDuration(step);
  }
  ASSERT_TRUE(loop_waits());  // the last load is over
  const auto at = vehicle_->Reads();
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], steps[i]) << i;
  EXPECT_EQ(Updates(), (std::vector<std::string>{"cached", "back", "later"}));
  Stop(*f);
}

}  // namespace
}  // namespace ferrox::component::resource
