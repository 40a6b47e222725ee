// The group parser: the include-all options, name resolution, the group's own provider and its
// health check, the test URL defaults, per-kind keys, and every error text.
#include "adapter/outboundgroup/parser.hpp"

#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "adapter/group/fakes.hpp"
#include "adapter/outbound/direct.hpp"
#include "adapter/outboundgroup/urltest.hpp"
#include "adapter/provider/provider.hpp"
#include "constant/check_url.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace ferrox::adapter::outboundgroup {
namespace {

// Parses one-line YAML groups against a small proxy table and provider table, then checks the
// resulting group or its error. A group with literal `proxies` leaves a provider under its own
// name in providers_, which OwnInterval reads back. Later Parse calls in the same test see that
// entry, so successful groups need distinct names. Each test starts again from SetUp's tables.
class GroupParser : public ::testing::Test {
 protected:
  void SetUp() override {
    proxies_["DIRECT"] = NewProxy(outbound::NewDirect());
    proxies_["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
    for (const char* n : {"HK-1", "JP-1", "US-1"}) proxies_[n] = fakes::Member(n);
    // Holds the same JP-1 object as proxies_. Its own URL, set next, differs from any group URL
    // used below, so a test can tell where a group's URL came from.
    subs_ = std::make_shared<fakes::FakeProvider>("subs", std::vector<ProxyPtr>{proxies_["JP-1"]});
    subs_->url = "http://prov.invalid/";
    providers_["subs"] = subs_;
  }

  // `all` is the pool that include-all-proxies draws from, separate from proxies_: passing {}
  // empties the pool while names still resolve. The last argument is the matching list of provider
  // names.
  Result<constant::ProxyAdapterPtr> Parse(const std::string& yaml, std::vector<std::string> all = {"HK-1", "JP-1", "US-1"}) {
    auto v = common::yaml::Parse(yaml);
    EXPECT_TRUE(v) << yaml;
    return ParseProxyGroup(*v, proxies_, providers_, all, {"subs"});
  }
  std::vector<std::string> Members(const constant::ProxyAdapterPtr& g) {
    std::vector<std::string> out;
    for (const auto& p : std::dynamic_pointer_cast<ProxyGroup>(g)->Proxies()) out.push_back(p->Name());
    return out;
  }
  // The map lookup throws if the group registered no provider, so call it only after parsing a
  // group with literal members.
  uint32_t OwnInterval(const std::string& name) {
    return std::dynamic_pointer_cast<provider::baseProvider>(providers_.at(name))->GetHealthCheck()->Interval();
  }

  ProxyTable proxies_;
  ProviderTable providers_;
  fakes::FakeProviderPtr subs_;
};

TEST_F(GroupParser, Errors) {
  // Must come first: it puts "own" among the providers, which the `use: [own]` case needs in order
  // to be refused.
  ASSERT_TRUE(Parse("{name: own, type: select, proxies: [DIRECT]}"));
  const std::pair<const char*, const char*> cases[] = {
      {"{type: select, proxies: [DIRECT]}", "format error"},
      {"{name: g, type: select, proxies: DIRECT-not-a-list-of-maps, timeout: [1]}", "format error"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [X]}", "g: 'X' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [own]}", "g: proxy group own can't contains in `use`"},
      {"{name: subs, type: select, proxies: [DIRECT]}", "subs: duplicate provider name"},
      {"{name: g, type: select, proxies: [DIRECT], expected-status: 'abc'}", "g: "},
      {"{name: g, type: relay, proxies: [DIRECT]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g2, type: nope, proxies: [DIRECT]}", "unsupported type: nope"},
      {"{name: g3, type: load-balance, proxies: [DIRECT], strategy: Round-Robin}", "unsupported strategy: Round-Robin"},
      {"{name: g4, type: select, proxies: [DIRECT], filter: '('}", "error parsing regexp"},
  };
  // Only the first characters, as many as `want` has, are compared. "g: " therefore checks three
  // characters, the group prefix, and leaves the rest of the status error open.
  for (const auto& [yaml, want] : cases) {
    auto g = Parse(yaml);
    ASSERT_FALSE(g) << yaml;
    EXPECT_EQ(g.error().Message().substr(0, std::string_view(want).size()), want) << yaml << ": " << g.error().Message();
  }
  EXPECT_TRUE(Parse("{name: g5, type: relay, proxies: [DIRECT]}").error().Is(ErrUnsupportedType()));
  EXPECT_TRUE(Parse("{name: subs, type: select, use: [subs]}")) << "a provider's name is free for a group without proxies";
}

TEST_F(GroupParser, IncludeAll) {
  // The backtick separates two patterns. US stands first, yet HK-1 leads the result: the filter
  // only selects here, and the order of `all` is kept. JP-1 matches neither pattern.
  EXPECT_EQ(Members(*Parse("{name: a, type: select, include-all-proxies: true, filter: 'US`HK'}")),
            (std::vector<std::string>{"HK-1", "US-1"}));
  // An empty pool is no error; the group gets the COMPATIBLE proxy instead.
  EXPECT_EQ(Members(*Parse("{name: b, type: select, include-all-proxies: true}", {})),
            std::vector<std::string>{"COMPATIBLE"});
  EXPECT_EQ(Members(*Parse("{name: c, type: select, proxies: [DIRECT], include-all-proxies: true}")),
            (std::vector<std::string>{"DIRECT", "HK-1", "JP-1", "US-1"}));
  // An unknown name in `use` normally fails with "not found". With include-all-providers the full
  // provider list takes its place, so JP-1 arrives from "subs".
  auto d = Parse("{name: d, type: select, use: [nothing], include-all-providers: true}");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(Members(*d), std::vector<std::string>{"JP-1"});
}

TEST_F(GroupParser, TestUrlsIntervalsAndKindKeys) {
  // Without a `url` the group adopts the provider's and registers no check of its own. With one,
  // as in group b, it registers URL, filter and interval with the provider, and the quoted '60'
  // still counts as a number.
  auto from_provider = Parse("{name: a, type: url-test, use: [subs]}");
  ASSERT_TRUE(from_provider);
  EXPECT_NE((*from_provider)->MarshalJSON()->find(R"("testUrl":"http://prov.invalid/")"), std::string::npos);
  EXPECT_TRUE(subs_->registered.empty());
  ASSERT_TRUE(Parse("{name: b, type: url-test, use: [subs], url: 'http://g.invalid/', filter: JP, interval: '60'}"));
  EXPECT_EQ(subs_->registered, std::vector<std::string>{"http://g.invalid/ JP 60"});

  // The default interval depends on the kind: 0 for select and 300 for fallback.
  ASSERT_TRUE(Parse("{name: s, type: select, proxies: [DIRECT]}"));
  EXPECT_EQ(OwnInterval("s"), 0u);
  ASSERT_TRUE(Parse("{name: f, type: fallback, proxies: [DIRECT]}"));
  EXPECT_EQ(OwnInterval("f"), 300u);
  auto s = Parse("{name: s2, type: select, proxies: [DIRECT]}");
  EXPECT_NE((*s)->MarshalJSON()->find(R"("testUrl":"")"), std::string::npos) << "the default URL shows as empty";
  // Unlike select, fallback writes the default URL out in its JSON.
  EXPECT_NE((*Parse("{name: f2, type: fallback, proxies: [DIRECT]})"))->MarshalJSON()->find(constant::DefaultCheckURL()),
            std::string::npos);

  // Every call needs a fresh name, because each parsed group registers its provider in the
  // fixture.
  auto tol = [&](const std::string& name, const std::string& value) {
    auto g = Parse("{name: " + name + ", type: url-test, proxies: [DIRECT], tolerance: " + value + "}");
    return std::dynamic_pointer_cast<URLTestGroup>(*g)->Tolerance();
  };
  EXPECT_EQ(tol("t1", "50"), 50);
  // A quoted number is not converted here, unlike `interval`, and leaves the tolerance at 0.
  EXPECT_EQ(tol("t2", "'50'"), 0);
  // 65586 - 65536 = 50.
  EXPECT_EQ(tol("t3", "65586"), 50) << "held as 16 bits";
  // A strategy that is not a string is accepted, while an unknown string such as Round-Robin is an
  // error.
  EXPECT_TRUE(Parse("{name: lb, type: load-balance, proxies: [DIRECT], strategy: 5}"));

  // Created after the other groups were parsed, so the single line expected below belongs to "rm"
  // alone.
  ferrox::testing::LogCapture logs;
  ASSERT_TRUE(Parse("{name: rm, type: select, proxies: [DIRECT], routing-mark: 5}"));
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("The group [rm] with routing-mark configuration was removed"), std::string::npos);
}

}  // namespace
}  // namespace ferrox::adapter::outboundgroup
