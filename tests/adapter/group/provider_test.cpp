// Proxy providers: the entry parser with its errors and health-check settings, the inline, file
// and HTTP kinds (the HTTP one served by a local nginx with subscription information), and the
// provider JSON byte for byte.
#include "adapter/provider/provider.hpp"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "adapter/group/fakes.hpp"
#include "adapter/peers.hpp"
#include "adapter/provider/provider_parser.hpp"
#include "base/clock.hpp"
#include "constant/path.hpp"
#include "support/co_run.hpp"

namespace ferrox::adapter::provider {
namespace {

TEST(SubscriptionInfo, ParsesTheHeader) {
  struct Case {
    std::string header;
    SubscriptionInfo want;
  };
  // The second row shows that key case and spaces are ignored, 2.9 is cut to 2, an empty value or
  // a key without "=" gives 0, and unknown keys are skipped. In the third the last of two uploads
  // wins and a negative total is kept.
  const Case cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"UPLOAD = 10;Download=2.9; total=; other=7; expire", {10, 2, 0, 0}},
      {"upload=1;upload=5;total=-3", {5, 0, -3, 0}},
  };
  for (const auto& c : cases) {
    const SubscriptionInfo got = NewSubscriptionInfo(c.header);
    // Comparing the JSON text checks all four fields at once. The literal after the loop pins that
    // text itself, so a field lost in marshalling could not go unnoticed on both sides.
    EXPECT_EQ(common::json::Marshal(got), common::json::Marshal(c.want)) << c.header;
  }
  EXPECT_EQ(common::json::Marshal(SubscriptionInfo{1, 2, 3, 4}), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
}

TEST(CompatibleProvider, JSONAndVersion) {
  std::vector<ProxyPtr> members{fakes::Member("A"), fakes::Member("B")};
  auto hc = NewHealthCheck(members, "http://t.invalid/", 0, 0, true,
                           *common::utils::NewUnsignedRanges<uint16_t>("200/204"));
  // The provider takes the member list and the check as they are. Its JSON gets the test URL and
  // status range from that check, and updatedAt is the zero time because no update has taken
  // place.
  auto p = NewCompatibleProvider("own", members, hc);
  ASSERT_TRUE(p);
  EXPECT_EQ(*(*p)->MarshalJSON(),
            R"({"name":"own","type":"Proxy","vehicleType":"Compatible","proxies":[{"name":"A"},{"name":"B"}],)"
            R"("testUrl":"http://t.invalid/","expectedStatus":"200/204","updatedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ((*p)->Version(), 0u);
  EXPECT_EQ((*p)->Count(), 2);
  // An empty member list is refused even though the check passed with it is a working one.
  EXPECT_EQ(NewCompatibleProvider("none", {}, hc).error().Message(), "provider need one proxy at least");
}

// Points the process-wide home directory at a temporary one for each test, so relative provider
// paths resolve there and absolute paths elsewhere can be refused. CoRunner drives the coroutine
// calls to their end.
class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old directory has to be saved before the new one is set, or TearDown would restore the
    // temporary path.
    old_home_ = constant::path().HomeDir();
    constant::path().SetHomeDir(home_.Path());
  }
  // Runs before the fixture's members are destroyed, so the global path no longer names the
  // temporary directory when home_ goes away.
  void TearDown() override { constant::path().SetHomeDir(old_home_); }
  // The text must be well-formed YAML. Errors in the entry itself come back in the result, for the
  // test to examine.
  Result<BaseProviderPtr> Parse(const std::string& name, const std::string& yaml) {
    auto v = common::yaml::Parse(yaml);
    EXPECT_TRUE(v) << yaml;
    return ParseProxyProvider(name, *v);
  }
  // Keeps the provider's order, since the filter tests check order as well as membership.
  static std::vector<std::string> Names(const BaseProviderPtr& p) {
    std::vector<std::string> out;
    for (const auto& x : p->Proxies()) out.push_back(x->Name());
    return out;
  }

  test::TempDir home_;
  std::string old_home_;
  ferrox::testing::CoRunner run_;
};

// Written in flow style on one line so that it fits inside a flow mapping as well as after
// "proxies: " in a served body. Entry a is socks5 and b is http; the filter and UDP checks rely on
// that.
const std::string kPayload =
    "[{name: a, type: socks5, server: 127.0.0.1, port: 1080}, {name: b, type: http, server: 127.0.0.1, port: 3128}]";

TEST_F(ProviderTest, EntryErrors) {
  // Each text is a fragment of the expected message. The rows show that the type is
  // case-sensitive, that a path outside the home directory is refused for file and http alike,
  // that a health-check block must state enable, and that a bad payload entry is reported by its
  // index, counted from 0.
  const std::pair<std::string, std::string> cases[] = {
      {"{type: File, path: x.yaml}", "unsupport vehicle type: File"},
      {"{path: x.yaml}", "'' has unset fields: type"},
      {"{type: file, path: /etc/passwd}", "path is not subpath of home directory or SAFE_PATHS: /etc/passwd"},
      {"{type: http, url: 'http://x.invalid/', path: /tmp/elsewhere}", "path is not subpath of home directory"},
      {"{type: inline, health-check: {url: 'http://x.invalid/'}}", "unset fields: enable"},
      {"{type: inline, health-check: {enable: true, expected-status: 'x'}}", "intRanges error"},
      {"{type: inline, filter: '('}", "invalid filter regex: "},
      {"{type: http, url: 'http://x.invalid/', header: {A: b}}", "header"},
      {"{type: inline, payload: [{name: a, type: nope}]}", "proxy 0 error: unsupport proxy type: nope"},
      {"{type: inline, payload: []}", "file doesn't have any proxy"},
  };
  for (const auto& [yaml, want] : cases) {
    auto p = Parse("p", yaml);
    ASSERT_FALSE(p) << yaml;
    EXPECT_NE(p.error().Message().find(want), std::string::npos) << yaml << ": " << p.error().Message();
  }
}

TEST_F(ProviderTest, HealthCheckSettings) {
  // Disabling the check keeps its URL, but the configured interval of 60 becomes 0.
  auto off = Parse("p", "{type: inline, payload: " + kPayload + ", health-check: {enable: false, url: 'http://h.invalid/', interval: 60}}");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ((*off)->HealthCheckURL(), "http://h.invalid/");
  EXPECT_EQ((*off)->GetHealthCheck()->Interval(), 0u);
  // Enabled with nothing but a URL, the check takes the defaults: an interval of 300, a timeout of
  // 5000 ms and lazy mode.
  auto on = Parse("q", "{type: inline, payload: " + kPayload + ", health-check: {enable: true, url: 'http://h.invalid/'}}");
  EXPECT_EQ((*on)->GetHealthCheck()->Interval(), 300u);
  EXPECT_EQ((*on)->GetHealthCheck()->Timeout(), std::chrono::milliseconds(5000));
  EXPECT_TRUE((*on)->GetHealthCheck()->Lazy());
}

TEST_F(ProviderTest, InlineProvider) {
  // Filter pieces are applied in their written order, so b comes before a although the payload
  // lists a first. They match the original names, and the prefix is added to the result. Index 1
  // below is therefore the socks5 entry a.
  auto p = Parse("in", "{type: inline, payload: " + kPayload +
                           ", filter: 'b`a', override: {additional-prefix: 'x-', udp: true}}");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"x-b", "x-a"}));
  EXPECT_TRUE((*p)->Proxies()[1]->SupportUDP()) << "the override turned UDP on for the socks5 entry";
  EXPECT_EQ((*p)->Proxies()[0]->ProxyInfo().ProviderName, "in");
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kInline);
  // An Error is true when something failed, so false here means success. Updating an inline
  // provider leaves its version at 0.
  EXPECT_FALSE(run_.Run((*p)->Update()));
  EXPECT_EQ((*p)->Version(), 0u);
}

TEST_F(ProviderTest, FileProvider) {
  home_.Write("list.yaml", "proxies:\n  - {name: f1, type: socks5, server: 127.0.0.1, port: 1}\n"
                           "  - {name: f2, type: socks5, server: 127.0.0.1, port: 2}\n");
  // The payload serves as the list until the file has been read: before Initial the only name is
  // "early" at version 0, afterwards the file's two entries replace it at version 1.
  auto p = Parse("file", "{type: file, path: list.yaml, payload: [{name: early, type: socks5, server: 127.0.0.1, port: 3}]}");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(Names(*p), std::vector<std::string>{"early"});
  EXPECT_EQ((*p)->Version(), 0u);
  ASSERT_FALSE(run_.Run((*p)->Initial()));
  EXPECT_EQ(Names(*p), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::kFile);
  (*p)->Close();
}

TEST_F(ProviderTest, HttpProviderWithSubscriptionInfo) {
  FERROX_REQUIRE_PROGRAM("nginx");
  // The body sits in a single-quoted nginx string, so the payload must contain no single quote,
  // and no dollar sign, which nginx would read as a variable.
  auto nginx = test::StartNginx(
      "location = /sub { add_header subscription-userinfo 'upload=1; download=2; total=3; expire=4' always; "
      "default_type text/plain; return 200 'proxies: " + kPayload + "'; }");
  ASSERT_TRUE(nginx->Ok());
  // Installed before the provider is loaded, so that updatedAt is a fixed time and can be compared
  // as text.
  ScopedManualClock clock;
  const std::string url = fmt::format("http://127.0.0.1:{}/sub", nginx->port);
  auto p = Parse("web", "{type: http, url: '" + url + "', exclude-filter: a, health-check: {enable: false, url: 'http://h.invalid/'}}");
  ASSERT_TRUE(p) << p.error().Message();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  // The entry gives no path, so the file name is derived from a hash of the URL under "proxies".
  // After Initial the downloaded list is expected there.
  EXPECT_EQ(set->VehiclePath(), constant::path().GetPathByHash("proxies", url));
  Error err = run_.Run(set->Initial());
  ASSERT_FALSE(err) << err.Message();
  // The exclude filter drops a from the two entries served, leaving b.
  EXPECT_EQ(Names(*p), std::vector<std::string>{"b"});
  EXPECT_TRUE(std::filesystem::exists(set->VehiclePath()));
  auto info = set->GetSubscriptionInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(common::json::Marshal(*info), R"({"Upload":1,"Download":2,"Total":3,"Expire":4})");
  const std::string json = *set->MarshalJSON();
  // Only the two ends of the JSON are compared, because the member's own JSON in between is not
  // what this test pins. The status is "*" since the entry sets none.
  const std::string tail = R"(],"testUrl":"http://h.invalid/","expectedStatus":"*","updatedAt":"2023-11-14T22:13:20Z",)"
                           R"("subscriptionInfo":{"Upload":1,"Download":2,"Total":3,"Expire":4}})";
  EXPECT_TRUE(json.starts_with(R"({"name":"web","type":"Proxy","vehicleType":"HTTP","proxies":[{)")) << json;
  // Must stop the test on failure: with a shorter text the unsigned subtraction below would wrap
  // and substr would throw.
  ASSERT_GE(json.size(), tail.size());
  EXPECT_EQ(json.substr(json.size() - tail.size()), tail);
  set->Close();
}

}  // namespace
}  // namespace ferrox::adapter::provider
