#include "component/fakeip/pool.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"

namespace ferrox::component::fakeip {
namespace {

namespace fs = std::filesystem;

Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

PoolPtr Memory(std::string_view range, int size = 1000) {
  auto p = Pool::NewMemory(P(range), size);
  EXPECT_TRUE(p.has_value()) << range;
  return p ? *p : nullptr;
}

TEST(FakeIPPool, HandsOutFromNetworkPlusFourAndIgnoresCase) {
  auto pool = Memory("198.18.0.1/16");
  EXPECT_EQ(pool->Gateway(), A("198.18.0.1"));
  EXPECT_EQ(pool->Broadcast(), A("198.18.255.255"));
  EXPECT_EQ(pool->Lookup("a.com"), A("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.com"), A("198.18.0.5"));
  EXPECT_EQ(pool->Lookup("c.com"), A("198.18.0.6"));
  EXPECT_EQ(pool->Lookup("Example.COM"), pool->Lookup("example.com"));
  EXPECT_EQ(pool->LookBack(A("198.18.0.5")), std::make_pair(std::string("b.com"), true));
  EXPECT_FALSE(pool->LookBack(A("::ffff:198.18.0.5")).second);  // the mapped form is another key
}

TEST(FakeIPPool, WrapsAroundAndEvictsTheReusedAddress) {
  auto pool = Memory("10.0.0.0/29");
  EXPECT_EQ(pool->Lookup("one"), A("10.0.0.4"));
  EXPECT_EQ(pool->Lookup("two"), A("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("three"), A("10.0.0.6"));
  EXPECT_EQ(pool->Lookup("four"), A("10.0.0.4"));
  EXPECT_EQ(pool->LookBack(A("10.0.0.4")).first, "four");
  // "one" lost its entry with its address: it takes the next one, pushing "two" out.
  EXPECT_EQ(pool->Lookup("one"), A("10.0.0.5"));
  EXPECT_EQ(pool->Lookup("two"), A("10.0.0.6"));
}

TEST(FakeIPPool, RefusesRangesWithoutRoom) {
  for (const char* range : {"10.0.0.0/30", "10.0.0.0/32", "fd00::/126", "255.255.255.255/32"}) {
    auto p = Pool::NewMemory(P(range), 10);
    ASSERT_FALSE(p.has_value()) << range;
    EXPECT_EQ(p.error().Message(), "ipnet don't have valid ip") << range;
  }
  EXPECT_TRUE(Pool::NewMemory(P("fd00::/125"), 10).has_value());
}

TEST(FakeIPPool, FlushStartsOverAndForgets) {
  auto pool = Memory("198.18.0.1/16");
  pool->Lookup("a.com");
  pool->Lookup("b.com");
  ASSERT_TRUE(pool->FlushFakeIP().has_value());
  EXPECT_FALSE(pool->LookBack(A("198.18.0.4")).second);
  EXPECT_EQ(pool->Lookup("c.com"), A("198.18.0.4"));
}

TEST(FakeIPPool, MemoryStoreForgetsBeyondItsSize) {
  auto pool = Memory("198.18.0.1/16", 2);
  IPAddr a = pool->Lookup("a");
  pool->Lookup("b");
  pool->Lookup("c");
  EXPECT_FALSE(pool->LookBack(a).second);
  EXPECT_NE(pool->Lookup("a"), a);  // a new address for a forgotten name
}

TEST(FakeIPPool, CloneToCopiesMemoryEntries) {
  auto old_pool = Memory("198.18.0.1/16");
  auto new_pool = Memory("10.0.0.0/8");
  IPAddr a = old_pool->Lookup("keep.me");
  old_pool->GetStore().CloneTo(new_pool->GetStore());
  EXPECT_EQ(new_pool->Lookup("keep.me"), a);
  EXPECT_EQ(new_pool->Lookup("fresh"), A("10.0.0.4"));
}

class PersistentPool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ferrox-fakeip-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Close();
    fs::remove_all(dir_);
  }
  std::shared_ptr<profile::cachefile::CacheFile> Open() {
    cache_ = profile::cachefile::CacheFile::Open((dir_ / "cache.db").string(), common::runtime::BlockingPool());
    return cache_;
  }
  void Close() {
    if (!cache_) return;
    auto c = cache_;
    cache_.reset();
    runner_.Run([](std::shared_ptr<profile::cachefile::CacheFile> c) -> Task<void> { (void)co_await c->Close(); }(c));
  }
  PoolPtr New(std::string_view range) {
    auto c = cache_;
    auto r = runner_.Run(Pool::New(P(range), 1000, true, c));
    EXPECT_TRUE(r.has_value());
    return r ? *r : nullptr;
  }

  fs::path dir_;
  std::shared_ptr<profile::cachefile::CacheFile> cache_;
  testing::CoRunner runner_;
};

TEST_F(PersistentPool, SurvivesARestartFromItsSavedPosition) {
  Open();
  auto pool = New("198.18.0.1/16");
  EXPECT_EQ(pool->Lookup("a.com"), A("198.18.0.4"));
  EXPECT_EQ(pool->Lookup("b.com"), A("198.18.0.5"));
  pool->StoreState();
  Close();

  Open();
  auto again = New("198.18.0.1/16");
  EXPECT_EQ(again->Lookup("a.com"), A("198.18.0.4"));
  EXPECT_EQ(again->LookBack(A("198.18.0.5")).first, "b.com");
  EXPECT_EQ(again->Lookup("c.com"), A("198.18.0.6"));
}

TEST_F(PersistentPool, FlushesABucketWithoutAUsablePosition) {
  Open();
  auto pool = New("198.18.0.1/16");
  pool->Lookup("a.com");
  pool->StoreState();
  Close();
  // The saved position lies outside the new range: the bucket is emptied.
  Open();
  auto other = New("10.0.0.0/16");
  EXPECT_FALSE(other->LookBack(A("198.18.0.4")).second);
  EXPECT_EQ(other->Lookup("a.com"), A("10.0.0.4"));
  Close();
  // Mappings but no saved position (this run never stored it): emptied at the next start.
  Open();
  auto wiped = New("10.0.0.0/16");
  wiped->Lookup("b.com");
  Close();
  Open();
  auto third = New("10.0.0.0/16");
  EXPECT_FALSE(third->LookBack(A("10.0.0.4")).second);
}

class FixedRule : public constant::Rule {
 public:
  FixedRule(std::string domain, std::string target) : domain_(std::move(domain)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  Task<constant::RuleMatch> Match(constant::Metadata& m, const constant::RuleMatchHelper&) override {
    co_return constant::RuleMatch{m.Host == domain_ || domain_ == "*", target_};
  }
  std::string Payload() const override { return domain_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  std::string domain_, target_;
};

class ExactMatcher : public constant::DomainMatcher {
 public:
  explicit ExactMatcher(std::string d) : d_(std::move(d)) {}
  bool MatchDomain(std::string_view domain) const override { return domain == d_; }

 private:
  std::string d_;
};

TEST(FakeIPSkipper, ModesDecide) {
  testing::CoRunner runner;
  auto ask = [&](const Skipper& s, std::string name) { return runner.Run(s.ShouldSkipped(name)); };
  Skipper black{{}, {std::make_shared<ExactMatcher>("printer.lan")}, FilterMode::kBlacklist};
  EXPECT_TRUE(ask(black, "printer.lan"));
  EXPECT_FALSE(ask(black, "example.com"));
  Skipper white{{}, black.Host, FilterMode::kWhitelist};
  EXPECT_FALSE(ask(white, "printer.lan"));
  EXPECT_TRUE(ask(white, "example.com"));

  Skipper rules{{std::make_shared<FixedRule>("a.com", "fake-ip"), std::make_shared<FixedRule>("*", "real-ip")},
                {},
                FilterMode::kRule};
  EXPECT_FALSE(ask(rules, "a.com"));  // the first match decides
  EXPECT_TRUE(ask(rules, "b.com"));
  Skipper unmatched{{std::make_shared<FixedRule>("a.com", "real-ip")}, {}, FilterMode::kRule};
  EXPECT_FALSE(ask(unmatched, "other.com"));
}

}  // namespace
}  // namespace ferrox::component::fakeip
