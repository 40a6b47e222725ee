// The provider list parser: YAML and share-link bodies, the filter passes and their order, the
// exclusions, duplicates, the dialer proxy and the override block, and every error text.
#include "adapter/provider/proxies_parser.hpp"

#include <gtest/gtest.h>

#include "common/structure/structure.hpp"

namespace ferrox::adapter::provider {
namespace {

// The span only views the string's memory, so the string must live until the parser call has
// returned.
std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Doubled braces are literal ones to fmt. The result is one indented list line with its newline,
// ready to be appended after "proxies:\n".
std::string Entry(const std::string& name, const std::string& type = "socks5") {
  return fmt::format("  - {{name: \"{}\", type: {}, server: 127.0.0.1, port: 1080}}\n", name, type);
}

// HK-1 appears twice to test duplicates, US-HK matches both an HK and a US filter, and the last
// entry has no name, so it must never turn up in a result.
const std::string kList = "proxies:\n" + Entry("HK-1") + Entry("JP-1", "http") + Entry("US-HK") + Entry("HK-1") +
                          Entry("US-2", "http") + "  - {type: socks5, server: 127.0.0.1, port: 1}\n";

// An empty text gives the default block without decoding. Otherwise the block passes through the
// decoder, so the tests use the same keys as a configuration, such as additional-prefix.
overrideSchema Override(const std::string& yaml) {
  overrideSchema o;
  if (yaml.empty()) return o;
  const common::structure::Decoder d(common::structure::DecoderOptions{"provider", true});
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v);
  Status st = d.Decode(*v, &o);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  return o;
}

// On success error stays empty and names holds the result in order; on failure names is empty.
struct Run {
  std::vector<std::string> names;
  std::string error;
};
// Failure can come at two stages: building the parser, where a bad filter regex is found, and
// applying it to the body. Both end up in the same error field, so the tables need not tell them
// apart.
Run Parse(const std::string& body, const std::string& filter = "", const std::string& exclude = "",
          const std::string& exclude_type = "", const std::string& dialer = "", const std::string& ov = "") {
  auto parser = NewProxiesParser("prov", filter, exclude, exclude_type, dialer, Override(ov));
  if (!parser) return {{}, parser.error().Message()};
  auto list = (*parser)(Bytes(body));
  if (!list) return {{}, list.error().Message()};
  Run r;
  for (const auto& p : *list) r.names.push_back(p->Name());
  return r;
}

TEST(ProxiesParser, Selection) {
  struct Case {
    const char* what;
    std::string filter, exclude, exclude_type, ov;
    std::vector<std::string> want;
  };
  // With "HK`JP" the first pass takes HK-1 and US-HK, the second JP-1. The trailing backtick in
  // "JP`" leaves an empty piece that matches all names, but JP-1 is not taken twice. Excluding
  // HTTP drops JP-1 and US-2. In the rename row HK-1 becomes 1-HK and then <1-HK>, while US-HK has
  // no final digit and gets only the prefix and suffix.
  const Case cases[] = {
      {"all, first of a repeated name only", "", "", "", "", {"HK-1", "JP-1", "US-HK", "US-2"}},
      {"grouped by filter piece", "HK`JP", "", "", "", {"HK-1", "US-HK", "JP-1"}},
      {"a trailing backtick takes the rest", "JP`", "", "", "", {"JP-1", "HK-1", "US-HK", "US-2"}},
      {"exclude filter", "", "US", "", "", {"HK-1", "JP-1"}},
      {"exclude types ignore case", "", "", "HTTP|ss", "", {"HK-1", "US-HK"}},
      {"prefix once for an entry two pieces match", "HK`US", "", "", "additional-prefix: 'p-'",
       {"p-HK-1", "p-US-HK", "p-US-2"}},
      {"rename before prefix and suffix", "", "", "", R"({proxy-name: [{pattern: '^(\w+)-(\d)$', target: '$2-$1'}], additional-prefix: '<', additional-suffix: '>'})",
       {"<1-HK>", "<1-JP>", "<US-HK>", "<2-US>"}},
  };
  for (const auto& c : cases) {
    auto r = Parse(kList, c.filter, c.exclude, c.exclude_type, "", c.ov);
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_EQ(r.names, c.want) << c.what;
  }
}

TEST(ProxiesParser, Errors) {
  struct Case {
    const char* what;
    std::string body, filter, exclude, exclude_type;
    std::string want;
  };
  // A name must be text, so the number 5 does not count. The empty piece in "US`" matches every
  // name and excludes them all; the message then depends on whether a filter was set. An entry
  // without a type is dropped as soon as exclude-type is in use.
  const Case cases[] = {
      {"no proxies key", "rules: []\n", "", "", "", "file must have a `proxies` field"},
      {"empty body", "", "", "", "", "file must have a `proxies` field"},
      {"no entry with a text name", "proxies:\n  - {type: socks5}\n  - {name: 5, type: http}\n", "", "", "",
       "file doesn't have any proxy"},
      {"filter matches nothing", kList, "XX", "", "", "doesn't match any proxy, please check your filter"},
      {"an empty exclude piece drops all", kList, "HK", "US`", "", "doesn't match any proxy, please check your filter"},
      {"without filter", kList, "", "US`", "", "file doesn't have any proxy"},
      {"entry without type under exclude-type", "proxies:\n  - {name: a, server: x, port: 1}\n", "", "", "ss",
       "file doesn't have any proxy"},
      {"bad filter", kList, "(", "", "", "invalid filter regex: "},
      {"bad exclude filter", kList, "", "[", "", "invalid excludeFilter regex: "},
      {"entry error names its index", "proxies:\n" + Entry("a") + "  - {name: b, type: nope}\n", "", "", "",
       "proxy 1 error: unsupport proxy type: nope"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.body, c.filter, c.exclude, c.exclude_type);
    // Only the beginning is compared, since a regex message goes on with details that this test
    // does not pin. If the error is shorter, substr returns what there is and the comparison fails
    // normally.
    EXPECT_EQ(r.error.substr(0, c.want.size()), c.want) << c.what << ": " << r.error;
  }
  // One body is broken YAML, the other plain text without a proxies mapping. Neither can be read
  // as share links, so the error must carry both the YAML failure and the link conversion failure.
  for (const std::string body : {"{unclosed: [\n", "just some words\n"}) {
    auto neither = Parse(body);
    EXPECT_NE(neither.error.find(", convert v2ray subscribe error: format invalid"), std::string::npos) << neither.error;
    EXPECT_NE(neither.error.find("YAML"), std::string::npos) << neither.error;
  }
}

TEST(ProxiesParser, ShareLinksDialerProxyAndProviderName) {
  // Each line is one link, and the part after "#" becomes the proxy's name. The list keeps the
  // order of the lines.
  const std::string links = "socks5://127.0.0.1:1080#one\nhttp://127.0.0.1:3128#two\n";
  auto parser = NewProxiesParser("prov", "", "", "", "", Override(""));
  ASSERT_TRUE(parser);
  auto list = (*parser)(Bytes(links));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Name(), "one");
  EXPECT_EQ((*list)[1]->ProxyInfo().ProviderName, "prov");

  // Which dialer proxy reaches the entry: the entry's own, the provider's, or the override's.
  const std::string own = "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1, dialer-proxy: mine}\n";
  // The entry always carries "mine". It survives only when nothing else is set; the provider's
  // value replaces it, and the override replaces both, as the last row shows with all three
  // present.
  for (const auto& [provider_level, ov, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", "mine"}, {"outer", "", "outer"}, {"outer", "dialer-proxy: over", "over"}}) {
    auto p = NewProxiesParser("prov", "", "", "", provider_level, Override(ov));
    auto l = (*p)(Bytes(own));
    ASSERT_TRUE(l) << l.error().Message();
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0]->ProxyInfo().DialerProxy, want);
  }

  // A rename pattern is compiled while the block is decoded, so the unclosed group already fails
  // here, before any proxy list is parsed.
  overrideSchema bad;
  const common::structure::Decoder d(common::structure::DecoderOptions{"provider", true});
  EXPECT_FALSE(d.Decode(*common::yaml::Parse("proxy-name: [{pattern: '(', target: x}]"), &bad));
}

}  // namespace
}  // namespace ferrox::adapter::provider
