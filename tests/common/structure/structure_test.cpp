/*
 * Checks the decoder that fills structs from YAML values, along with Equal and the JSON writer,
 * which work from the same field tables. Each struct lists its fields with FERROX_FIELDS, and a
 * tag string gives the key and options for each family of records. Y parses the text, a Decoder
 * built for one tag key matches keys to fields and converts the values, and problems are gathered
 * into one error message. The tests compare these messages word for word, so their spelling and
 * order are part of what is checked.
 */
#include "common/structure/structure.hpp"

#include <map>

#include <gtest/gtest.h>

#include "common/json/writer.hpp"

namespace ferrox::common::structure {
namespace {

// Text that does not parse marks the test as failed and yields a default Value, so the caller can
// go on without reading an empty result.
Value Y(std::string_view text) {
  auto v = yaml::Parse(text);
  EXPECT_TRUE(v.has_value()) << v.error().Message();
  return v.has_value() ? *v : Value();
}

// The three decoders differ in one respect each time: Proxy rewrites underscores in keys and
// converts weakly, Group reads the group tags and has no rewriter, and Strict reads the proxy tags
// with neither. A field without a tag for the chosen family is not filled by that decoder.
Decoder Proxy() { return NewDecoder({.TagKey = "proxy", .WeakTypes = true, .KeyRewriter = UnderscoreToHyphen}); }
Decoder Group() { return NewDecoder({.TagKey = "group", .WeakTypes = true}); }
Decoder Strict() { return NewDecoder({.TagKey = "proxy", .WeakTypes = false}); }

enum class Mode { kA, kB };
// The decoder converts text to Mode through this function and puts its error after "cannot parse
// 'mode' as Mode: ". On unknown text m is left as it was.
Status UnmarshalText(Mode& m, std::string_view text) {
  if (text == "a") m = Mode::kA;
  else if (text == "b") m = Mode::kB;
  else return Error::Format("unknown mode: {}", text);
  return {};
}
// The pointer only selects the overload and is never read. The name returned is the one that shows
// up in error messages about Mode fields.
constexpr std::string_view TypeNameOf(const Mode*) { return "Mode"; }

struct Basic {
  std::string iface;
  int32_t mark = 0;
  FERROX_FIELDS(Basic,
      FERROX_FIELD(iface, R"(proxy:"interface-name,omitempty" group:"interface-name,omitempty")"),
      FERROX_FIELD(mark, R"(proxy:"routing-mark,omitempty" group:"routing-mark,omitempty")"))
};

// host has no omitempty and is therefore required wherever an Inner is decoded; port may be
// missing.
struct Inner {
  std::string host;
  uint16_t port = 0;
  FERROX_FIELDS(Inner, FERROX_FIELD(host, R"(proxy:"host")"), FERROX_FIELD(port, R"(proxy:"port,omitempty")"))
};

// Holds a field for each kind of conversion under test. Only server and port lack omitempty among
// the proxy keys, so records that omit them are reported as having unset fields. Several tests
// count on that, so a new field without omitempty would change their expected messages.
struct Options {
  Basic basic;
  std::string server;
  uint16_t port = 0;
  bool skip = false;
  bool tls = false;
  int8_t small = 0;
  uint32_t big = 0;
  float ratio = 0;
  std::string text;
  std::vector<std::string> alpn;
  std::vector<uint8_t> key;
  std::map<std::string, std::string> headers;
  std::optional<Inner> inner;
  std::optional<int> maybe;
  Mode mode = Mode::kA;
  Value any;
  // The tag "-" keeps decoders away from this field, so its preset must survive even when the
  // record has a key named hidden.
  std::string hidden = "keep";
  FERROX_FIELDS(Options,
      FERROX_EMBED(basic, ""),
      FERROX_FIELD(server, R"(proxy:"server" group:"server")"),
      FERROX_FIELD(port, R"(proxy:"port" group:"port")"),
      FERROX_FIELD(skip, R"(proxy:"skip-cert-verify,omitempty" group:"skip-cert-verify,omitempty")"),
      FERROX_FIELD(tls, R"(proxy:"tls,omitempty")"),
      FERROX_FIELD(small, R"(proxy:"small,omitempty")"),
      FERROX_FIELD(big, R"(proxy:"big,omitempty")"),
      FERROX_FIELD(ratio, R"(proxy:"ratio,omitempty")"),
      FERROX_FIELD(text, R"(proxy:"text,omitempty")"),
      FERROX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(key, R"(proxy:"key,omitempty")"),
      FERROX_FIELD(headers, R"(proxy:"headers,omitempty")"),
      FERROX_FIELD(inner, R"(proxy:"inner,omitempty")"),
      FERROX_FIELD(maybe, R"(proxy:"maybe,omitempty")"),
      FERROX_FIELD(mode, R"(proxy:"mode,omitempty")"),
      FERROX_FIELD(any, R"(proxy:"any,omitempty")"),
      FERROX_FIELD(hidden, R"(proxy:"-")"))
};

Status DecodeWith(const Decoder& d, std::string_view yaml, Options& out) { return d.Decode(Y(yaml), &out); }

// Each call decodes into a fresh Options, so no case sees values left by another. A Status is true
// on success, and "<ok>" stands for that in the case tables.
std::string ErrorText(const Decoder& d, std::string_view yaml) {
  Options o;
  Status st = DecodeWith(d, yaml, o);
  return st ? std::string("<ok>") : st.error().Message();
}

// One record covers the main conversions together. The quoted port needs weak types, and
// skip_cert_verify matches its hyphenated tag only through the rewriter.
TEST(Decoder, FillsFieldsAndKeepsPresets) {
  Options o;
  o.text = "preset";
  ASSERT_TRUE(DecodeWith(Proxy(),
                         "server: a.example\nport: '443'\nskip_cert_verify: true\ninterface-name: eth0\n"
                         "text: ~\nalpn: [h2, http/1.1]\nkey: AAEC\nhidden: x\ninner: {host: h}\nmaybe: 3\n"
                         "mode: b\nany: [1, x]\n",
                         o));
  EXPECT_EQ(o.server, "a.example");
  EXPECT_EQ(o.port, 443);
  EXPECT_TRUE(o.skip);
  EXPECT_EQ(o.basic.iface, "eth0");
  EXPECT_EQ(o.text, "preset");  // a null value keeps the preset and counts as present
  EXPECT_EQ(o.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  // Bytes are written as base64 text in the record: AAEC decodes to 0, 1, 2.
  EXPECT_EQ(o.key, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(o.hidden, "keep");
  ASSERT_TRUE(o.inner.has_value());
  EXPECT_EQ(o.inner->host, "h");
  EXPECT_EQ(o.maybe, 3);
  EXPECT_EQ(o.mode, Mode::kB);
  EXPECT_EQ(o.any, Y("[1, x]"));
}

// Letter case is ignored by both families, but an underscore matches a hyphen only where the
// decoder has the key rewriter. SKIP_CERT-VERIFY needs both rules and so fills the field for Proxy
// alone.
TEST(Decoder, KeyFoldingDependsOnTheFamily) {
  struct Case {
    const char* yaml;
    bool proxy, group;  // whether skip-cert-verify gets filled
  };
  const Case cases[] = {
      {"skip-cert-verify: true", true, true},
      {"skip_cert_verify: true", true, false},
      {"Skip-Cert-Verify: true", true, true},
      {"SKIP_CERT-VERIFY: true", true, false},
  };
  for (const auto& c : cases) {
    for (bool proxy : {true, false}) {
      // None of these records has server or port, so decoding returns an error. It is dropped
      // because a matching field is filled all the same.
      Options o;
      (void)DecodeWith(proxy ? Proxy() : Group(), c.yaml, o);
      EXPECT_EQ(o.skip, proxy ? c.proxy : c.group) << c.yaml << (proxy ? " proxy" : " group");
    }
  }
  Options o;
  (void)DecodeWith(Group(), "SERVER: s\nPort: 1\n", o);
  EXPECT_EQ(o.server, "s");
  EXPECT_EQ(o.port, 1);
}

TEST(Decoder, ScalarConversions) {
  struct Case {
    const char* yaml;
    const char* want;  // the error text, or "<ok>"
  };
  // Number text may carry a base prefix and single underscores, so '0x1bb' and '1_000' pass while
  // '1__0' does not. The limits are those of the field: 70000 exceeds 65535, 4294967296 is one
  // past the uint32 maximum, and 1e39 is beyond a float's roughly 3.4e38. A negative number for an
  // unsigned field is out of range, but the text '-1' is bad syntax. Nested fields are named by
  // their path, as in inner.port or alpn[1].
  const Case cases[] = {
      {"server: s\nport: '0x1bb'", "<ok>"},
      {"server: s\nport: 0o17", "<ok>"},
      {"server: s\nport: '1_000'", "<ok>"},
      {"server: s\nport: 70000", "cannot parse 'port' as int: value out of range"},
      {"server: s\nport: '70000'", "cannot parse 'port' as int: value out of range"},
      {"server: s\nport: -1", "cannot parse 'port' as int: value out of range"},
      {"server: s\nport: '-1'", "cannot parse 'port' as int: invalid syntax"},
      {"server: s\nport: 'x1'", "cannot parse 'port' as int: invalid syntax"},
      {"server: s\nport: '1__0'", "cannot parse 'port' as int: invalid syntax"},
      {"server: s\nport: 1\nsmall: 300", "cannot parse 'small' as int: value out of range"},
      {"server: s\nport: 1\nsmall: -128", "<ok>"},
      {"server: s\nport: 1\nbig: 4294967296", "cannot parse 'big' as int: value out of range"},
      {"server: s\nport: 1\nbig: -2.5", "cannot parse 'big' as int: value out of range"},
      {"server: s\nport: 1\nratio: 1e39", "cannot parse 'ratio' as int: value out of range"},
      {"server: s\nport: 1\nratio: '1e39'", "cannot parse 'ratio' as int: value out of range"},
      {"server: s\nport: 1\nratio: 'z'", "cannot parse 'ratio' as int: invalid syntax"},
      {"server: s\nport: 1\ntls: 'true'", "'tls' expected type 'bool', got unconvertible type 'string'"},
      {"server: s\nport: 1\ntls: 1.0", "'tls' expected type 'bool', got unconvertible type 'float'"},
      {"server: s\nport: true", "'port' expected type 'uint16', got unconvertible type 'bool'"},
      {"server: true\nport: 1", "'server' expected type 'string', got unconvertible type 'bool'"},
      {"server: s\nport: 1\nmode: c", "cannot parse 'mode' as Mode: unknown mode: c"},
      {"server: s\nport: 1\nmode: [a]", "'mode' expected type 'Mode', got unconvertible type 'list'"},
      {"server: s\nport: 1\nalpn: h2", "'alpn' is not a slice"},
      {"server: s\nport: 1\nalpn: [a, [b]]", "'alpn[1]' expected type 'string', got unconvertible type 'list'"},
      {"server: s\nport: 1\nkey: 'AA='", "try decode 'key' by base64 error: bad base64 at byte 2"},
      {"server: s\nport: 1\nheaders: [a]", "'headers' expected a map, got 'list'"},
      {"server: s\nport: 1\ninner: {port: 1}", "'inner' has unset fields: host"},
      {"server: s\nport: 1\ninner: {host: h, port: x}", "cannot parse 'inner.port' as int: invalid syntax"},
      {"", "'' expected a map, got 'null'"},
  };
  // The message is compared in full, so a second error in a record would make its case fail.
  for (const auto& c : cases) EXPECT_EQ(ErrorText(Proxy(), c.yaml), c.want) << c.yaml;
}

TEST(Decoder, WeakConversionsProduceText) {
  Options o;
  ASSERT_TRUE(DecodeWith(Proxy(), "server: 8080\nport: 1\ntext: 1.5\ntls: 1\nratio: '2.5'", o));
  EXPECT_EQ(o.server, "8080");
  // A float becomes text in exponent form with no more digits than it needs: 1.5 gives 1.5E+00,
  // and 100.0 below gives 1E+02.
  EXPECT_EQ(o.text, "1.5E+00");
  EXPECT_TRUE(o.tls);
  EXPECT_EQ(o.ratio, 2.5f);
  ASSERT_TRUE(DecodeWith(Proxy(), "server: 100.0\nport: 1", o));
  EXPECT_EQ(o.server, "1E+02");
}

// Strict accepts a value only if its kind already fits the field, so a quoted number is refused
// for port and a plain number for server.
TEST(Decoder, WithoutWeakTypesOnlyExactKindsConvert) {
  EXPECT_EQ(ErrorText(Strict(), "server: s\nport: '1'"),
            "'port' expected type 'uint16', got unconvertible type 'string'");
  // A YAML number is signed; unsigned fields take it only with weak conversions.
  EXPECT_EQ(ErrorText(Strict(), "server: 1\nport: 1"),
            "'server' expected type 'string', got unconvertible type 'int',"
            "'port' expected type 'uint16', got unconvertible type 'int'");
  // 18446744073709551615 is too large for a signed 64-bit number and is held as unsigned. It
  // therefore passes the check of kinds and fails on the range of uint16 instead.
  EXPECT_EQ(ErrorText(Strict(), "server: s\nport: 18446744073709551615\nalpn: [a, ~]"),
            "cannot parse 'port' as int: value out of range,'alpn[1]' can not be null");
  // Only port is reported: the same unsigned value is accepted for the float field.
  EXPECT_EQ(ErrorText(Strict(), "server: s\nport: 8080\nratio: 18446744073709551615"),
            "'port' expected type 'uint16', got unconvertible type 'int'");
}

TEST(Decoder, CollectsEveryErrorOfARecord) {
  // The unset names are sorted, so port comes before server although the table has them the other
  // way round.
  EXPECT_EQ(ErrorText(Proxy(), "{}"), "'' has unset fields: port, server");
  // One bad field does not stop the decoding: the errors of the single fields come first, joined
  // by commas, and the list of unset fields closes the message.
  EXPECT_EQ(ErrorText(Proxy(), "tls: x\nsmall: x\nalpn: x\n"),
            "'tls' expected type 'bool', got unconvertible type 'string',"
            "cannot parse 'small' as int: invalid syntax,"
            "'alpn' is not a slice,"
            "'' has unset fields: port, server");
}

TEST(Decoder, MapEntriesAreMergedAndBadOnesReported) {
  Options o;
  // The preset entry must outlive the decoding, which adds to the map instead of replacing it. Of
  // the new entries a and d are stored even though b and c are reported.
  o.headers = {{"keep", "1"}};
  Status st = DecodeWith(Proxy(), "server: s\nport: 1\nheaders: {a: x, b: ~, c: [1], d: y}", o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "filed headers[b] invalid,'headers[c]' expected type 'string', got unconvertible type 'list'");
  EXPECT_EQ(o.headers, (std::map<std::string, std::string>{{"a", "x"}, {"d", "y"}, {"keep", "1"}}));
}

// The remain option makes rest collect the keys that no other field of the record has taken.
struct Plugin {
  std::string mode;
  std::map<std::string, Value> rest;
  FERROX_FIELDS(Plugin, FERROX_FIELD(mode, R"(obfs:"mode")"), FERROX_FIELD(rest, R"(obfs:",remain")"))
};

// With squash, the keys of Inner are read from the outer record itself, so a missing host is
// reported under the outer path ''. The member bad is not in the table and takes no part.
struct Outer {
  Inner inner;
  std::string name;
  int bad = 0;
  FERROX_FIELDS(Outer, FERROX_FIELD(inner, R"(proxy:",squash")"), FERROX_FIELD(name, R"(proxy:"name")"))
};

// Squash needs a struct to spread the keys over. The int is refused in either case below, the
// optional only while it is empty.
struct BadSquash {
  int bad = 0;
  std::optional<Inner> maybe;
  FERROX_FIELDS(BadSquash, FERROX_FIELD(bad, R"(proxy:"bad,squash")"),
                FERROX_FIELD(maybe, R"(proxy:"maybe,squash")"))
};

TEST(Decoder, SquashRemainAndUnsupportedSquash) {
  Outer o;
  ASSERT_TRUE(Proxy().Decode(Y("name: n\nhost: h\nport: 2"), &o));
  EXPECT_EQ(o.inner.host, "h");
  EXPECT_EQ(o.inner.port, 2);
  EXPECT_EQ(o.name, "n");
  // Squashed fields are read after the outer record's own fields.
  EXPECT_EQ(Proxy().Decode(Y("{}"), &o).error().Message(), "'' has unset fields: host, name");

  Plugin p;
  ASSERT_TRUE(NewDecoder({.TagKey = "obfs", .WeakTypes = true}).Decode(Y("mode: tls\nhost: x\nport: 1"), &p));
  EXPECT_EQ(p.mode, "tls");
  // The collected values are not converted to text: port stays the number 1.
  EXPECT_EQ(p.rest, (std::map<std::string, Value>{{"host", Value("x")}, {"port", Value(1)}}));

  BadSquash b;
  EXPECT_EQ(Proxy().Decode(Y("{}"), &b).error().Message(),
            "bad: unsupported type for squash: int,maybe: unsupported type for squash: optional");
  // Once the optional holds an Inner, its fields can be squashed into it. Its host is filled even
  // though the other field still makes the decoding fail.
  b.maybe.emplace();
  EXPECT_EQ(Proxy().Decode(Y("host: h"), &b).error().Message(), "bad: unsupported type for squash: int");
  EXPECT_EQ(b.maybe->host, "h");
}

TEST(Decoder, RefusesANullRecord) {
  // The type is spelled out because nullptr gives the template nothing to deduce it from.
  EXPECT_EQ(Proxy().Decode<Options>(Y("{}"), nullptr).error().Message(), "decode must recive a ptr struct");
}

TEST(Fields, EqualWalksTheTable) {
  Options a, b;
  EXPECT_TRUE(Equal(a, b));
  b.inner = Inner{"h", 1};
  EXPECT_FALSE(Equal(a, b));
  a.inner = Inner{"h", 1};
  EXPECT_TRUE(Equal(a, b));
  b.hidden = "other";  // every listed field counts, whatever a decoder reads
  EXPECT_FALSE(Equal(a, b));
  // LookupTag returns the quoted text that follows the wanted key, and nullopt if the tag string
  // lacks that key.
  EXPECT_EQ(LookupTag(R"(proxy:"a,omitempty" json:"b")", "json"), std::optional<std::string_view>("b"));
  EXPECT_EQ(LookupTag(R"(proxy:"a")", "json"), std::nullopt);
}

struct JsonInner {
  std::string host;
  int port = 0;
  FERROX_FIELDS(JsonInner, FERROX_FIELD(host, R"(json:"host")"), FERROX_FIELD(port, R"(json:"port,omitempty")"))
};

// The table sets apart the ways a field can appear in JSON: an embedded struct adds its members to
// the outer object, a named one gets an object of its own, and "-" leaves the field out.
struct JsonOuter {
  JsonInner base;
  std::string name;
  std::optional<std::vector<std::string>> alpn;
  std::vector<std::string> list;
  std::string secret;
  Value extra;
  JsonInner nested;
  FERROX_FIELDS(JsonOuter, FERROX_EMBED(base, ""), FERROX_FIELD(name, R"(proxy:"name" json:"name")"),
                FERROX_FIELD(alpn, R"(json:"alpn")"), FERROX_FIELD(list, R"(json:"list,omitempty")"),
                FERROX_FIELD(secret, R"(json:"-")"), FERROX_FIELD(extra, R"(json:"extra,omitempty")"),
                FERROX_FIELD(nested, R"(json:"nested")"))
};

TEST(Fields, JsonFollowsTheTable) {
  JsonOuter o;
  o.base.host = "h";
  o.name = "<n>";
  o.secret = "s";
  o.nested.port = 5;
  EXPECT_EQ(json::Marshal(o), R"({"host":"h","name":"\u003cn\u003e","alpn":null,"nested":{"host":"","port":5}})");
  o.alpn.emplace();
  // An optional holding an empty vector gives [] instead of null. The map's keys are written as
  // text in sorted order, so 3, a, b replaces the input order b, a, 3.
  o.extra = Y("{b: [1, 2.5], a: ~, 3: x}");
  EXPECT_EQ(json::Marshal(o),
            R"({"host":"h","name":"\u003cn\u003e","alpn":[],"extra":{"3":"x","a":null,"b":[1,2.5]},)"
            R"("nested":{"host":"","port":5}})");
}

}  // namespace
}  // namespace ferrox::common::structure
