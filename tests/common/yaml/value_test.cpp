#include "common/yaml/value.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace ferrox::common::yaml {
namespace {

TEST(YamlValue, PlainScalarsFollowTheCoreSchema) {
  struct Case {
    const char* text;
    Value want;
  };
  const Case cases[] = {
      {"~", Value()},           {"null", Value()},        {"NULL", Value()},
      {"true", Value(true)},    {"False", Value(false)},  {"yes", Value("yes")},
      {"42", Value(42)},        {"-7", Value(-7)},        {"+7", Value(7)},
      {"0x1F", Value(31)},      {"0o17", Value(15)},      {"017", Value(17)},
      {"0b11", Value("0b11")},  {"1.5", Value(1.5)},      {"1e3", Value(1000.0)},
      {"-.inf", Value(-INFINITY)},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
      {"9223372036854775807", Value(int64_t{9223372036854775807})},
      {"1_000", Value("1_000")},  {"0x", Value("0x")},  {"abc", Value("abc")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePlainScalar(c.text), c.want) << c.text;
  }
  EXPECT_TRUE(std::isnan(ResolvePlainScalar(".nan").AsFloat()));
}

TEST(YamlValue, QuotedScalarsStayText) {
  auto v = Parse("a: '1'\nb: \"true\"\nc: 1\nd: ''\ne:\n");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v->Find("a"), Value("1"));
  EXPECT_EQ(*v->Find("b"), Value("true"));
  EXPECT_EQ(*v->Find("c"), Value(1));
  EXPECT_EQ(*v->Find("d"), Value(""));
  EXPECT_TRUE(v->Find("e")->IsNull());
}

TEST(YamlValue, MapsKeepDocumentOrderAndDuplicates) {
  auto v = Parse("z: 1\na: [x, {k: v}]\nm: 2\nz: 3\n");
  ASSERT_TRUE(v.has_value());
  const Map& m = v->AsMap();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].first, Value("z"));
  EXPECT_EQ(m[1].first, Value("a"));
  EXPECT_EQ(m[2].first, Value("m"));
  EXPECT_EQ(m[3].second, Value(3));
  EXPECT_EQ(*v->Find("z"), Value(1));
  EXPECT_EQ(m[1].second.AsList()[1], Value(Map{{Value("k"), Value("v")}}));
}

TEST(YamlValue, SyntaxErrorsAreReported) {
  auto v = Parse("a: [1, 2\n");
  EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(Parse("").value().IsNull());
}

// Anchored nodes come back wherever an alias names them; only the first document counts; the depth
// limit also holds for what an alias expands to.
TEST(YamlValue, AliasesDocumentsAndDepth) {
  auto v = Parse("base: &b {port: 1, tags: [x]}\nname: &n proxy\nuse: *b\nalso: *n\nlist: [*n, *b]\n---\nother: 1\n");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const Value base(Map{{Value("port"), Value(1)}, {Value("tags"), Value(List{Value("x")})}});
  EXPECT_EQ(*v->Find("base"), base);
  EXPECT_EQ(*v->Find("use"), base);
  EXPECT_EQ(*v->Find("also"), Value("proxy"));
  EXPECT_EQ(*v->Find("list"), Value(List{Value("proxy"), base}));
  EXPECT_EQ(v->Find("other"), nullptr);

  const std::string deep = std::string(256, '[') + "1" + std::string(256, ']');
  EXPECT_TRUE(Parse(deep).has_value());
  const std::string deeper = "[" + deep + "]";
  EXPECT_EQ(Parse(deeper).error().Message(), "YAML nested deeper than 256 levels");
  const std::string nested = std::string(200, '[') + "1" + std::string(200, ']');
  const std::string via_alias = "a: &a " + nested + "\nb: " + std::string(60, '[') + "*a" + std::string(60, ']') + "\n";
  EXPECT_EQ(Parse(via_alias).error().Message(), "YAML nested deeper than 256 levels");
}

}  // namespace
}  // namespace ferrox::common::yaml
