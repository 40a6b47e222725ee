/*
 * Runs the geo data loading, caching and download functions against a temporary home directory,
 * with a fake downloader in place of the network. SetUp points the global path and settings at
 * test values, clears both matcher caches and installs the downloader, which TearDown takes out
 * again. A test writes list files or queues responses, then drives the coroutines through Run.
 * Outcomes are read from the returned matchers and errors, the requested URLs, the files left
 * behind, and counts of captured log lines, which stand for builds and downloads.
 */
#include "component/geodata/geodata.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>

#include "component/geodata/fixture.hpp"
#include "component/mmdb/mmdb.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::geodata {
namespace {

using testgeo::Encode;
using testgeo::TempDir;
using testgeo::WriteFile;

// The key "ADS" on full.cn differs in case from "ads" on example.cn, so a filter such as cn@ads
// has to ignore case to keep both. The doubled backslash is a text-format escape: the stored
// pattern is ^re[0-9]+\.cn$.
constexpr std::string_view kSites = R"(
  entry { country_code: "cn"
    domain { type: Domain value: "example.cn" attribute { key: "ads" } attribute { key: "cdn" } }
    domain { type: Full value: "full.cn" attribute { key: "ADS" } }
    domain { type: Plain value: "keyword" }
    domain { type: Regex value: "^re[0-9]+\\.cn$" attribute { key: "cdn" } } }
  entry { country_code: "us" domain { type: Domain value: "example.us" } })";

constexpr std::string_view kIPs = R"(
  entry { country_code: "cn" cidr { ip: "\001\000\000\000" prefix: 8 } }
  entry { country_code: "private" cidr { ip: "\n\000\000\000" prefix: 8 } })";

// A home directory, a fake downloader serving queued responses, and the log lines of the test.
class GeoDataTest : public ::testing::Test {
 protected:
  // The settings and caches live outside the fixture. Without the two clears, a matcher built by
  // an earlier test could be handed out here and the build counts would come out too low.
  void SetUp() override {
    constant::path().SetHomeDir(home_.path());
    ferrox::testing::SetSetting(&constant::Settings::geodata_mode, false);
    ferrox::testing::SetSetting(&constant::Settings::geodata_loader, "memconservative");
    ferrox::testing::SetSetting(&constant::Settings::geosite_matcher, "succinct");
    // Each field gets its own path, so the entries of urls_ tell which file was asked for.
    ferrox::testing::SetSetting(&constant::Settings::geox_url, constant::GeoXUrl{"http://geo.test/geoip", "http://geo.test/mmdb", "http://geo.test/asn", "http://geo.test/geosite"});
    ClearGeoSiteCache();
    ClearGeoIPCache();
    // Responses are handed out in the order they were queued. An empty queue gives an error
    // instead of waiting, so a download the test did not plan for fails at once.
    SetDownloader([this](std::string url, std::chrono::seconds) -> Task<Result<HttpResponse>> {
      // Guards urls_ and responses_. There is no co_await below this point, so the lock is never
      // held across a suspension.
      std::lock_guard lock(mu_);
      urls_.push_back(url);
      if (responses_.empty()) co_return Error::New("no response queued");
      auto r = std::move(responses_.front());
      responses_.erase(responses_.begin());
      co_return r;
    });
  }
  void TearDown() override {
    // The installed lambda captures `this`, so it has to go before the fixture is destroyed.
    SetDownloader({});
    mmdb::ReloadIP();
    mmdb::ReloadASN();
  }

  // Takes no lock, so queue the responses before Run starts the code that downloads.
  void Serve(int status, std::string body) { responses_.push_back(HttpResponse{status, std::move(body)}); }
  int LinesWith(std::string_view text) { return logs_.Count(text); }
  template <typename T>
  T Run(Task<T> t) {
    return runner_.Run(std::move(t));
  }
  Result<router::DomainMatcherPtr> Site(std::string code) { return Run(LoadGeoSiteMatcher(std::move(code))); }
  Result<router::IPMatcherPtr> GeoIP(std::string code) { return Run(LoadGeoIPMatcher(std::move(code))); }
  // Files the downloads may have left in the home directory.
  size_t HomeFiles() {
    // Counts whatever is directly in the home directory, under any name, so a partial download
    // left behind would raise the number.
    return std::distance(std::filesystem::directory_iterator(home_.path()), std::filesystem::directory_iterator());
  }

  // Declared first and so destroyed last: the directory is removed only after the runner and the
  // log capture are gone.
  TempDir home_;
  testing::CoRunner runner_{2};
  testing::LogCapture logs_;
  std::mutex mu_;
  std::vector<std::string> urls_;
  // Holds results rather than plain responses, so that a test can also queue a transport failure.
  std::vector<Result<HttpResponse>> responses_;
};

TEST_F(GeoDataTest, SiteCodesTable) {
  WriteFile(home_ / "GeoSite.dat", Encode("GeoSiteList", kSites));
  struct Case {
    std::string code;
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"cn@", "re1.cn", true},  // first, so that the build under the bare name sees the "@"
      {"cn", "www.example.cn", true},     {"CN", "full.cn", true},          {"cn", "a.keyword.b", true},
      {"cn", "re12.cn", true},            {"cn", "example.us", false},      {"!cn", "example.us", true},
      {"!CN", "www.example.cn", false},   {"cn@ads", "www.example.cn", true}, {"cn@ads", "full.cn", true},
      {"cn@ads", "re1.cn", false},        {"cn@ads@cdn", "www.example.cn", true}, {"cn@ads@cdn", "full.cn", false},
      {"cn@cdn@ads", "www.example.cn", true}, {"cn@ads@", "full.cn", true},
      {" us @", "x.example.us", true},    {"cn@nothing", "www.example.cn", false},
  };
  for (const Case& c : cases) {
    auto m = Site(c.code);
    ASSERT_TRUE(m) << c.code << ": " << m.error().Message();
    EXPECT_EQ((*m)->ApplyDomain(c.host), c.want) << c.code << " " << c.host;
  }
  // Negation turns the answer around but leaves the number of rules as it is.
  EXPECT_EQ((*Site("!cn"))->Count(), (*Site("cn"))->Count());
  // One build per matcher name: cn (shared by !cn and CN), cn@ads (also cn@ads@), the two
  // orders of ads and cdn separately; the list file is read once per list name.
  for (std::string_view name : {"cn", "cn@ads", "cn@ads,cdn", "cn@cdn,ads", "cn@nothing", "us"}) {
    // The closing quote ends the logged message, which keeps the count for "cn" from taking in
    // lines for "cn@ads".
    EXPECT_EQ(LinesWith(fmt::format("Load GeoSite rule: {}\"", name)), 1) << name;
  }
  // This text is also the start of what a warning for cn@ads@ would say, so a count of one shows
  // that a trailing "@" after a real attribute gives no warning.
  EXPECT_EQ(LinesWith("empty attribute list: cn@"), 1);
  EXPECT_EQ(LinesWith("attribute match no rule: geosite: cn@nothing"), 1);
  EXPECT_EQ(Site("cn").value(), Site("CN").value());  // the cache hands out one matcher

  struct Bad {
    std::string code;
    std::string error;
  };
  // "!" leaves nothing once the negation mark is removed, and "@cn" has an attribute but no list
  // name. The text for xx has the memconservative wrapping because SetUp selects that loader.
  const Bad bad[] = {
      {"", "country code could not be empty"},
      {"!", "country code could not be empty"},
      {"@cn", "empty listname in rule: @cn"},
      {"xx", "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"},
  };
  for (const Bad& b : bad) {
    auto m = Site(b.code);
    ASSERT_FALSE(m) << b.code;
    EXPECT_EQ(m.error().Message(), b.error);
  }
}

TEST_F(GeoDataTest, LoaderAndMatcherSettings) {
  WriteFile(home_ / "GeoSite.dat", Encode("GeoSiteList", kSites));
  EXPECT_EQ(NormalLoaderName("memc"), "memconservative");
  EXPECT_EQ(NormalLoaderName("standard"), "standard");
  // An unknown matcher name falls back to succinct, whereas an unknown loader name is kept and
  // becomes an error when a list is loaded, as below.
  EXPECT_EQ(NormalSiteMatcherName("hybrid"), "mph");
  EXPECT_EQ(NormalSiteMatcherName("other"), "succinct");

  ferrox::testing::SetSetting(&constant::Settings::geodata_loader, "nope");
  auto m = Site("us");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "unable to locate GeoData loader nope");
  // The failure was not kept: the next request builds again.
  ferrox::testing::SetSetting(&constant::Settings::geodata_loader, "standard");
  ferrox::testing::SetSetting(&constant::Settings::geosite_matcher, "mph");
  ASSERT_TRUE(Site("us"));
  EXPECT_TRUE((*Site("us"))->ApplyDomain("A.EXAMPLE.US"));
  EXPECT_FALSE(Site("xx"));
  // One line comes from the failed attempt with loader "nope" and one from the successful build;
  // the second successful request was answered from the cache.
  EXPECT_EQ(LinesWith("Load GeoSite rule: us"), 2);
}

TEST_F(GeoDataTest, ConcurrentRequestsShareOneBuildAndClearRebuilds) {
  WriteFile(home_ / "GeoSite.dat", Encode("GeoSiteList", kSites));
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs both loads together and yields a tuple of their results. Both codes
  // reduce to the matcher name cn, since "!" only negates and the bare "@" adds no attribute, so a
  // single build must serve them.
  auto both = Run([]() -> Task<std::tuple<Result<router::DomainMatcherPtr>, Result<router::DomainMatcherPtr>>> {
    co_return co_await (LoadGeoSiteMatcher("cn") && LoadGeoSiteMatcher("!cn@"));
  }());
  ASSERT_TRUE(std::get<0>(both));
  ASSERT_TRUE(std::get<1>(both));
  EXPECT_EQ(LinesWith("Load GeoSite rule: cn"), 1);
  ClearGeoSiteCache();
  ASSERT_TRUE(Site("cn"));
  EXPECT_EQ(LinesWith("Load GeoSite rule: cn"), 2);
}

TEST_F(GeoDataTest, GeoIPCodes) {
  WriteFile(home_ / "GeoIP.dat", Encode("GeoIPList", kIPs));
  auto ip = [](std::string_view t) { return common::net::IPAddr::Parse(t).value(); };
  auto cn = GeoIP("CN");
  ASSERT_TRUE(cn) << cn.error().Message();
  EXPECT_TRUE((*cn)->Match(ip("1.2.3.4")));
  EXPECT_FALSE((*cn)->Match(ip("10.0.0.1")));
  auto not_cn = GeoIP("!cn");
  ASSERT_TRUE(not_cn);
  EXPECT_TRUE((*not_cn)->Match(ip("10.0.0.1")));
  EXPECT_EQ(LinesWith("Load GeoIP rule: cn"), 1);

  EXPECT_EQ(GeoIP("").error().Message(), "country code could not be empty");
  auto xx = GeoIP("xx");
  ASSERT_FALSE(xx);
  EXPECT_EQ(xx.error().Message(), "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat");
  // The failure was logged and forgotten: the file gains the list and the next request finds it.
  WriteFile(home_ / "GeoIP.dat", Encode("GeoIPList", std::string(kIPs) + R"(entry { country_code: "xx" })"));
  // The added xx entry has no cidr: a list that exists but is empty still counts as found.
  EXPECT_TRUE(GeoIP("xx"));
  EXPECT_EQ(LinesWith("level=warning msg=\"Load GeoIP rule: xx\""), 1);
}

TEST_F(GeoDataTest, MissingListFileIsDownloadedAndVerified) {
  Serve(200, Encode("GeoSiteList", kSites));
  // InitGeoSite returns an Error that is true when set, so EXPECT_FALSE means success here.
  EXPECT_FALSE(Run(InitGeoSite()));
  EXPECT_TRUE(GeoSiteInUse());
  EXPECT_EQ(urls_, std::vector<std::string>{"http://geo.test/geosite"});
  EXPECT_EQ(LinesWith("Can't find GeoSite.dat, start download"), 1);
  EXPECT_EQ(LinesWith("Download GeoSite.dat finish"), 1);
  EXPECT_EQ(LinesWith("Load GeoSite rule: cn"), 1);  // the verification built cn
  EXPECT_EQ(HomeFiles(), 1u);
  // Verified once: a second check reads nothing.
  EXPECT_FALSE(Run(InitGeoSite()));
  EXPECT_EQ(urls_.size(), 1u);
}

TEST_F(GeoDataTest, ListWithoutCnIsReplacedByOneMoreDownloadCheckedOnlyForDecoding) {
  const std::string no_cn = Encode("GeoSiteList", R"(entry { country_code: "us" })");
  const std::string custom = Encode("GeoSiteList", R"(entry { country_code: "mine" })");
  // The first response decodes but has no cn, so verification rejects it. The second lacks cn too
  // and is still accepted, which lets a custom list without cn be used.
  Serve(200, no_cn);
  Serve(200, custom);
  EXPECT_FALSE(Run(InitGeoSite()));
  EXPECT_EQ(urls_.size(), 2u);
  EXPECT_EQ(LinesWith("GeoSite.dat invalid, remove and download: "), 1);
  EXPECT_EQ(testgeo::ReadFile(home_ / "GeoSite.dat"), custom);

  // A second download that does not decode replaces nothing and is an error.
  std::filesystem::remove(home_ / "GeoSite.dat");
  Serve(200, no_cn);
  // Length 5 makes "garba" the entry message. Its first byte, 0x67, carries wire type 7, which
  // protobuf does not define, so decoding fails.
  Serve(200, "\x0a\x05garbage");
  Error err = Run(InitGeoSite());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("can't download GeoSite.dat: proto: ")) << err.Message();
  EXPECT_EQ(HomeFiles(), 0u);
}

TEST_F(GeoDataTest, DownloadsNeedA2xxStatusAndLeaveNoPartialFile) {
  Serve(404, "not found");
  Error err = Run(InitGeoSite());
  ASSERT_TRUE(err);
  // The queue is empty after the 404, so a retry would have reported "no response queued" instead.
  // A failed first download is final.
  EXPECT_EQ(err.Message(), "can't download GeoSite.dat: unexpected HTTP status 404");
  responses_.push_back(Error::New("connection refused"));
  err = Run(InitASN());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can't download ASN.mmdb: connection refused");
  EXPECT_EQ(HomeFiles(), 0u);
}

TEST_F(GeoDataTest, GeodataModeChecksTheGeoIPList) {
  // With this setting on, InitGeoIP works on the GeoIP.dat list instead of the country database,
  // as the requested URL shows.
  ferrox::testing::SetSetting(&constant::Settings::geodata_mode, true);
  Serve(200, Encode("GeoIPList", kIPs));
  EXPECT_FALSE(Run(InitGeoIP()));
  EXPECT_EQ(urls_, std::vector<std::string>{"http://geo.test/geoip"});
  EXPECT_EQ(LinesWith("Download GeoIP.dat finish"), 1);
  EXPECT_EQ(LinesWith("Load GeoIP rule: cn"), 1);
  EXPECT_TRUE(GeoIpInUse());
}

TEST_F(GeoDataTest, DatabasesAreDownloadedAndCorruptOnesReplaced) {
  // Kept apart from home_, so that ASN.mmdb is still missing when InitASN looks for it.
  TempDir fixtures;
  testgeo::WriteMmdb(R"({"database_type":"GeoLite2-ASN","output":")" + (fixtures / "asn.mmdb") +
                     R"(","types":{"autonomous_system_number":"uint32"},
                       "networks":[{"network":"1.0.0.0/24","data":{"autonomous_system_number":7}}]})");
  const std::string asn = testgeo::ReadFile(fixtures / "asn.mmdb");

  // Missing: downloaded; the corrupt first copy is replaced by a second, checked download.
  Serve(200, "corrupt");
  Serve(200, asn);
  EXPECT_FALSE(Run(InitASN()));
  EXPECT_EQ(LinesWith("Can't find ASN.mmdb, start download"), 1);
  EXPECT_EQ(LinesWith("ASN invalid, remove and download"), 1);
  auto reader = mmdb::ASNInstance();
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_EQ((*reader)->LookupASN(common::net::IPAddr::Parse("1.0.0.1").value()).first, "7");

  // The country database: missing, downloaded, a second download that is no database refused.
  Serve(200, "corrupt");
  Serve(200, "still corrupt");
  Error err = Run(InitGeoIP());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can't download MMDB: not a MaxMind DB file");
  EXPECT_EQ(LinesWith("MMDB invalid, remove and download"), 1);
  // Neither bad copy may stay: the first is removed after its check and the second is refused
  // before it is put in place.
  EXPECT_FALSE(std::filesystem::exists(home_ / "geoip.zunadb"));
  EXPECT_FALSE(mmdb::IPInstance());  // an error, and the process goes on
}

}  // namespace
}  // namespace ferrox::component::geodata
