// Rule providers: options and their refusals, the JSON form, inline providers, and a file
// provider that picks up a changed file and swaps its content while matches run in other threads.
#include "rules/provider/provider.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/writer.hpp"
#include "common/utils/callback.hpp"
#include "common/utils/hash.hpp"
#include "common/yaml/value.hpp"
#include "component/geodata/fixture.hpp"
#include "constant/path.hpp"
#include "rules/parser.hpp"
#include "rules/rule_set.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "vrz_writer.hpp"

namespace ferrox::rules::provider {
namespace {

using constant::Metadata;
using constant::provider::RuleProviderPtr;
using ferrox::testing::WaitFor;

// Builds rule providers from YAML options and checks refusals, counts, matches and the JSON form.
// An inline provider can be matched right after parsing, whereas a file provider is filled by
// Initial and should be closed at the end. Relative paths lead into a temporary home directory set
// by the fixture. The last test reaches its provider through a RULE-SET rule and a registry,
// replacing the file while other threads match.
common::yaml::Value Yaml(std::string_view text) { return common::yaml::Parse(text).value(); }

bool HostMatches(constant::provider::RuleProvider& p, const std::string& host) {
  ferrox::testing::CoRunner run;
  Metadata m;
  m.Host = host;
  return run.Run(p.Match(m, {}));
}

class RuleProviderTest : public ::testing::Test {
 protected:
  // The home directory is shared state outside the fixture, so it is set again for every test.
  // Files written to home_ are then found by a bare name such as "d.txt".
  void SetUp() override { constant::path().SetHomeDir(home_.path()); }

  testgeo::TempDir home_;
  // A second directory that is not below home_, used to provoke the path refusal.
  testgeo::TempDir outside_;
};

TEST_F(RuleProviderTest, OptionsAndRefusals) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const std::string outside = outside_ / "x.txt";
  // Values are compared by exact case: "Domain" is refused as an option although the JSON form
  // prints it that way. An http provider's path must pass the same home directory check as a
  // file's.
  const Case cases[] = {
      {"type: file\npath: r.txt\n", "'' has unset fields: behavior"},
      {"behavior: domain\npath: r.txt\n", "'' has unset fields: type"},
      {"type: file\nbehavior: Domain\npath: r.txt\n", "unsupported behavior type: Domain"},
      {"type: inline\nbehavior: domain\nformat: mrs\n", "unsupported format type: mrs"},
      {"type: ftp\nbehavior: domain\n", "unsupported vehicle type: ftp"},
      {"type: file\nbehavior: ipcidr\npath: " + outside + "\n",
       "path is not subpath of home directory or SAFE_PATHS: " + outside + " \n allowed paths: [" + home_.path() + "]"},
      {"type: http\nbehavior: ipcidr\nurl: http://127.0.0.1:1/x\npath: " + outside + "\n",
       "path is not subpath of home directory or SAFE_PATHS: " + outside + " \n allowed paths: [" + home_.path() + "]"},
  };
  for (const auto& c : cases) {
    auto p = ParseRuleProvider("p", Yaml(c.yaml), ParseRule);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_EQ(p.error().Message(), c.error) << c.yaml;
  }
  // Numbers written as text are accepted.
  auto http = ParseRuleProvider("h", Yaml("type: http\nbehavior: domain\nurl: http://127.0.0.1:1/list\n"
                                          "interval: '600'\nsize-limit: '1024'\nformat: text\n"),
                                ParseRule);
  // Only the options are tested here; Initial is not called, so no server has to answer.
  ASSERT_TRUE(http) << http.error().Message();
  EXPECT_EQ((*http)->VehicleType(), constant::provider::VehicleType::kHTTP);
}

TEST_F(RuleProviderTest, InlineProviderAndJson) {
  // Time moves only through Advance, so a change in updatedAt can be tied to the update below.
  ScopedManualClock clock;
  auto p = ParseRuleProvider("in", Yaml("type: inline\nbehavior: domain\npayload: [a.com, '+.b.org']\n"), ParseRule);
  ASSERT_TRUE(p) << p.error().Message();
  auto* inline_provider = dynamic_cast<InlineProvider*>(p->get());
  ASSERT_NE(inline_provider, nullptr);
  EXPECT_EQ((*p)->Count(), 2);
  EXPECT_TRUE(HostMatches(**p, "x.b.org"));
  EXPECT_FALSE(HostMatches(**p, "x.a.com"));
  // The text before and after the timestamp is compared exactly, which fixes the key order too;
  // the time itself is left out.
  const std::string before = *inline_provider->MarshalJSON();
  EXPECT_TRUE(before.starts_with(R"({"behavior":"Domain","format":"","name":"in","ruleCount":2,"type":"Rule",)"
                                 R"("vehicleType":"Inline","updatedAt":")"))
      << before;
  EXPECT_TRUE(before.ends_with(R"(","payload":["a.com","+.b.org"]})")) << before;
  // Without this step Update would record the same time again, and the JSON could not differ from
  // the first one.
  clock->Advance(std::chrono::seconds(1));
  ferrox::testing::CoRunner run;
  EXPECT_FALSE(run.Run((*p)->Update()));
  EXPECT_NE(*inline_provider->MarshalJSON(), before);
  EXPECT_EQ((*p)->Count(), 2);
}

TEST_F(RuleProviderTest, FileProvidersInEveryFormat) {
  component::cidr::IpCidrSet set;
  ASSERT_FALSE(set.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_FALSE(set.Merge());
  // The header says 5 although the set holds one prefix, so the expected count of 5 shows that the
  // provider reports the header's number.
  testgeo::WriteFile(home_ / "ips.vrz", ferrox::testing::vrz::Zstd(ferrox::testing::vrz::Raw(
                                            1, 5, ferrox::testing::vrz::IpSetPayload(set))));
  testgeo::WriteFile(home_ / "c.yaml", "payload:\n  - DOMAIN,c.com\n  - IP-CIDR,10.0.0.0/8,no-resolve\n");
  testgeo::WriteFile(home_ / "d.txt", "d.com\n");
  struct Case {
    std::string yaml;
    int count;
    std::string json_head;
  };
  const Case cases[] = {
      {"type: file\nbehavior: ipcidr\nformat: vrz\npath: ips.vrz\n", 5,
       R"({"behavior":"IPCIDR","format":"VrzRule","name":"p","ruleCount":5,"type":"Rule","vehicleType":"File",)"},
      {"type: file\nbehavior: classical\npath: c.yaml\n", 2,
       R"({"behavior":"Classical","format":"YamlRule","name":"p","ruleCount":2,"type":"Rule","vehicleType":"File",)"},
      {"type: file\nbehavior: domain\nformat: text\npath: d.txt\n", 1,
       R"({"behavior":"Domain","format":"TextRule","name":"p","ruleCount":1,"type":"Rule","vehicleType":"File",)"},
  };
  ferrox::testing::CoRunner run;
  for (const auto& c : cases) {
    auto p = ParseRuleProvider("p", Yaml(c.yaml), ParseRule);
    ASSERT_TRUE(p) << p.error().Message();
    auto* file = dynamic_cast<RuleSetProvider*>(p->get());
    // Before Initial nothing has been loaded, and the update time is the zero time of year 1.
    EXPECT_TRUE((*file->MarshalJSON()).find(R"("updatedAt":"0001-01-01T00:00:00Z"})") != std::string::npos)
        << (*file->MarshalJSON());
    Error err = run.Run((*p)->Initial());
    ASSERT_FALSE(err) << c.yaml << err.Message();
    EXPECT_EQ((*p)->Count(), c.count) << c.yaml;
    EXPECT_TRUE((*file->MarshalJSON()).starts_with(c.json_head)) << (*file->MarshalJSON());
    // Unlike an inline provider, a file provider leaves its rules out of the JSON.
    EXPECT_EQ((*file->MarshalJSON()).find("payload"), std::string::npos);
    file->Close();
  }
  // The binary form has no classical variant: the load fails and the provider stays empty.
  auto bad = ParseRuleProvider("p", Yaml("type: file\nbehavior: classical\nformat: vrz\npath: ips.vrz\n"), ParseRule);
  // Options alone do not reveal the bad combination: parsing accepts it, and only Initial reports
  // the error.
  ASSERT_TRUE(bad);
  Error err = run.Run((*bad)->Initial());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid format");
  EXPECT_EQ((*bad)->Count(), 0);
  dynamic_cast<RuleSetProvider*>(bad->get())->Close();
}

// A registry that hands RULE-SET rules the provider and counts content changes.
class Registry final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  // Returns a copy of the map, so a caller can go through it without holding on to the registry's
  // own.
  std::map<std::string, RuleProviderPtr> RuleProviders() const override { return providers; }
  common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return callback; }
  std::map<std::string, RuleProviderPtr> providers;
  common::utils::Callback<RuleProviderPtr> callback;
};

TEST_F(RuleProviderTest, FileChangeSwapsRulesWhileMatchesRun) {
  const std::string path = home_ / "watched.txt";
  testgeo::WriteFile(path, "old.example\n");
  auto p = ParseRuleProvider("w", Yaml("type: file\nbehavior: domain\nformat: text\npath: watched.txt\n"), ParseRule);
  ASSERT_TRUE(p) << p.error().Message();
  Registry registry;
  registry.providers["w"] = *p;
  std::atomic<int> notified{0};
  auto closer = registry.callback.Register([&](const RuleProviderPtr& changed) {
    // Counts only changes reported for this very provider object.
    if (changed.get() == p->get()) notified.fetch_add(1);
  });
  // Hands over a pointer to a local object, so it has to be cleared again before this test
  // returns.
  SetProviderRegistry(&registry);
  ferrox::testing::CoRunner run;
  ASSERT_FALSE(run.Run((*p)->Initial()));
  // The payload "w" is the name under which the provider was entered in the registry.
  auto rule = ParseRule("RULE-SET", "w", "P", {}, nullptr);
  ASSERT_TRUE(rule);

  // Matchers in other threads see the old set or the new one, never anything else.
  std::atomic<bool> stop{false};
  // Counts rounds in which neither host matched. old.example is in both versions of the file, so
  // such a round can only have seen an empty or half-filled set.
  std::atomic<int> torn{0};
  std::atomic<int> saw_new{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Each thread drives its own coroutine runner; the rule and the provider behind it are what
      // they share.
      ferrox::testing::CoRunner local;
      while (!stop.load()) {
        Metadata a;
        a.Host = "old.example";
        Metadata b;
        b.Host = "new.example";
        const bool old_hit = local.Run((*rule)->Match(a, {})).matched;
        const bool new_hit = local.Run((*rule)->Match(b, {})).matched;
        if (new_hit) saw_new.fetch_add(1);
        if (!old_hit && !new_hit) torn.fetch_add(1);
        rounds.fetch_add(1);
      }
    });
  }
  // The waits use EXPECT because an ASSERT would return from the test with threads still joinable,
  // which ends the program. Three rounds in total are enough, not three for each thread.
  EXPECT_TRUE(WaitFor([&] { return rounds.load() >= 3; })) << "the matchers run before the change";
  testgeo::WriteFile(path + ".tmp", "new.example\nold.example\n");
  // The new content is written under another name and then renamed over the old file in one step,
  // so a reader never finds it half written.
  std::filesystem::rename(path + ".tmp", path);
  EXPECT_TRUE(WaitFor([&] { return (*p)->Count() == 2; })) << "the change was not picked up";
  // The new count can show before a matcher has finished another round or the callback has run, so
  // both are waited for.
  EXPECT_TRUE(WaitFor([&] { return saw_new.load() > 0 && notified.load() > 0; }));
  stop = true;
  // All matchers must be finished before torn is judged and before the registry they may reach
  // through the rule is cleared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);

  SetProviderRegistry(nullptr);
  dynamic_cast<RuleSetProvider*>(p->get())->Close();
}

}  // namespace
}  // namespace ferrox::rules::provider
