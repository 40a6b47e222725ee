/*
 * Checks that OrderedMap keeps keys in the order they were first set, through direct edits, JSON
 * and YAML. Keys walks a map into a vector so that tests can compare the order, while Get shows
 * which value survived. The last test embeds a map in a record and runs it through the structure
 * decoder and json::Marshal.
 */
#include "common/orderedmap/orderedmap.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "common/structure/structure.hpp"

namespace ferrox::common::orderedmap {
namespace {

using Map = OrderedMap<std::string, yaml::Value>;

std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> out;
  for (const auto& p : m) out.push_back(p.Key);
  return out;
}

TEST(OrderedMap, SetKeepsFirstPosition) {
  Map m;
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.MarshalJSON().value(), "null");
  EXPECT_FALSE(m.Set("b", 1).second);
  EXPECT_FALSE(m.Set("a", 2).second);
  // Setting b again returns the old value 1 and true, and b stays ahead of a.
  auto [old, present] = m.Set("b", 3);
  EXPECT_TRUE(present);
  EXPECT_EQ(old, yaml::Value(1));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*m.Get("b").first, yaml::Value(3));
  EXPECT_FALSE(m.Get("z").second);
  // The copy has its own entries: a becomes 9 there and is still 2 in m.
  Map copy = m;
  copy.Set("a", 9);
  EXPECT_EQ(*m.Get("a").first, yaml::Value(2));
  EXPECT_EQ(KeyNotFoundError(std::string("k")).Message(), "missing key: k");
}

TEST(OrderedMap, JsonLayoutAndRoundTrip) {
  Map m;
  ASSERT_TRUE(m.UnmarshalJSON(R"({"z":1,"a":2})"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(m.MarshalJSON().value(), "{\"z\"\n:1\n,\"a\"\n:2\n}");

  Map n;
  n.Set("a", 1);
  n.Set("b", "x");
  // Only the outer map keeps insertion order: the nested yaml::Map is given y, x and is written x,
  // y without line breaks.
  n.Set("<k>", yaml::Value(yaml::Map{{"y", 1}, {"x", yaml::List{true, nullptr}}}));
  EXPECT_EQ(n.MarshalJSON().value(),
            "{\"a\"\n:1\n,\"b\"\n:\"x\"\n,\"\\u003ck\\u003e\"\n:{\"x\":[true,null],\"y\":1}\n}");
  EXPECT_EQ(json::Marshal(std::vector<Map>{n, Map()}), "[" + n.MarshalJSON().value() + ",null]");

  Map empty;
  // Decoding an empty object leaves a map that writes {}, unlike an untouched Map, which writes
  // null.
  ASSERT_TRUE(empty.UnmarshalJSON(" {} "));
  EXPECT_EQ(empty.MarshalJSON().value(), "{}");

  Map bad;
  // NaN has no JSON form, so the whole map fails to encode.
  bad.Set("x", std::nan(""));
  EXPECT_FALSE(bad.MarshalJSON().has_value());
}

TEST(OrderedMap, JsonDecodingMergesAndConvertsValues) {
  Map m;
  // Decoding merges into what is there: c stays first, a is overwritten in second place and d is
  // appended.
  m.Set("c", 0);
  m.Set("a", 0);
  ASSERT_TRUE(m.UnmarshalJSON(R"({"a": 1, "d": {"k": [1, "s", null, false]}})"));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(*m.Get("a").first, yaml::Value(1.0));  // numbers decode as floats
  EXPECT_EQ(*m.Get("d").first,
            yaml::Value(yaml::Map{{"k", yaml::List{1.0, "s", nullptr, false}}}));
}

TEST(OrderedMap, JsonErrors) {
  struct Case {
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"[1]", "expect JSON object open with '{'"},
      {"{1:2}", "key must be a string, got number\n"},
      {R"({"a":1)", "unexpected EOF"},
      {R"({"a":1])", "expect JSON object close with '}'"},
      {R"({"a" 1})", R"(unexpected "1" after an object key)"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    Map m;
    Status st = m.UnmarshalJSON(c.json);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.want) << c.json;
  }
}

TEST(OrderedMap, YamlForms) {
  Map m;
  // b appears twice: the later value 3 wins, but at the position of the first.
  ASSERT_TRUE(m.UnmarshalYAML(yaml::Parse("b: 1\na: 2\nb: 3\n").value()));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*m.Get("b").first, yaml::Value(3));
  EXPECT_EQ(m.MarshalYAML(), yaml::Value(yaml::Map{{"b", 3}, {"a", 2}}));
  EXPECT_TRUE(Map().MarshalYAML().IsNull());

  Map l;
  // The number ending the message follows the node given: 2 for a sequence, 8 for a scalar.
  EXPECT_EQ(l.UnmarshalYAML(yaml::Parse("[1]").value()).error().Message(),
            "pipeline must contain YAML mapping, has 2");
  EXPECT_EQ(l.UnmarshalYAML(yaml::Parse("x").value()).error().Message(),
            "pipeline must contain YAML mapping, has 8");
}

// Holds a map as a record field; the decoder below is told to read the group tag, not the json
// one.
struct Dns {
  Map policy;
  FERROX_FIELDS(Dns, FERROX_FIELD(policy, R"(group:"nameserver-policy,omitempty" json:"nameserver-policy")"))
};

TEST(OrderedMap, FieldOfADecodedRecord) {
  Dns d;
  auto decoder = structure::NewDecoder({.TagKey = "group", .WeakTypes = true});
  ASSERT_TRUE(decoder.Decode(yaml::Parse("nameserver-policy: {z.com: a, a.com: [b, c]}").value(), &d));
  EXPECT_EQ(Keys(d.policy), (std::vector<std::string>{"z.com", "a.com"}));
  EXPECT_EQ(json::Marshal(d), "{\"nameserver-policy\":{\"z.com\"\n:\"a\"\n,\"a.com\"\n:[\"b\",\"c\"]\n}}");
  EXPECT_EQ(decoder.Decode(yaml::Parse("nameserver-policy: [x]").value(), &d).error().Message(),
            "cannot parse 'nameserver-policy' as OrderedMap: pipeline must contain YAML mapping, has 2");
}

}  // namespace
}  // namespace ferrox::common::orderedmap
