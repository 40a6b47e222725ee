/*
 * Pins down the exact text the JSON writer produces. Marshal turns single values into text, while
 * a Writer is driven by chained calls that build nested objects and arrays and is then asked for
 * its string and its error. The string tests cover escaping and its word-wise scan, the number
 * test covers formatting limits, and the structure test puts maps, optionals, user types, raw
 * JSON, bytes and times into one document. Comparisons are byte for byte, so key order and escape
 * spelling count.
 */
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ferrox::common::json {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
}

// Strings are scanned eight bytes at a time: every kind of byte that is not copied as it is must
// be found wherever it falls in a word, and the plain bytes around it kept.
TEST(JsonWriter, StringEscapesAtEveryOffset) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The expected text has no surrounding quotes; the loop below adds them along with the padding.
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\n", R"(\n)"},
      {"\t", R"(\t)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\x1f", R"(\u001f)"},
      {" \x7f~", " \x7f~"},                                // plain: the edges of the copied range
      {"\xc3\xa9", "\xc3\xa9"},                            // two-byte rune
      {"\xe2\x82\xac", "\xe2\x82\xac"},                    // three-byte rune
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},            // four-byte rune
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},                    // the rune after them is plain
      {"\xff", R"(\ufffd)"},
      {"\x80", R"(\ufffd)"},                                 // a lone continuation byte
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // cut short
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"a<\"\xc3\xa9\xff&", "a\\u003c\\\"\xc3\xa9\\ufffd\\u0026"},  // several in one word
  };
  for (const auto& c : cases) {
    // 0 to 17 plain bytes put the case at every position of an 8-byte word, behind none, one and
    // two whole words. With 7 before it, a two-byte rune straddles a word boundary.
    for (size_t before = 0; before <= 17; ++before) {
      // These tails end the string right after the case or leave just under, exactly or just over
      // one word behind it.
      for (size_t after : {0, 1, 7, 8, 9}) {
        const std::string head(before, 'p'), tail(after, 'q');
        EXPECT_EQ(Marshal(head + c.in + tail), "\"" + head + c.out + tail + "\"")
            << "offset " << before << " tail " << after << ": " << c.out;
      }
    }
  }
  // Every printable byte but the five escaped ones is copied, at every offset.
  std::string printable;
  for (char ch = 0x20; ch < 0x7f; ++ch) {
    if (ch != '"' && ch != '\\' && ch != '<' && ch != '>' && ch != '&') printable += ch;
  }
  // Dropping characters from the front shifts the remaining ones through every position in a word.
  for (size_t from = 0; from < 17; ++from) {
    const std::string in = printable.substr(from);
    EXPECT_EQ(Marshal(in), "\"" + in + "\"");
  }
  EXPECT_EQ(Marshal(std::string()), R"("")");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  };
  // Plain notation holds from 0.000001 up to below 1e21; outside that range the exponent form
  // appears, without zero padding: 1e-7, not 1e-07.
  const Case cases[] = {
      {0, "0"},         {1, "1"},           {-2.5, "-2.5"},        {0.1, "0.1"},
      {1e20, "100000000000000000000"},      {1e21, "1e+21"},       {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},               {1e-7, "1e-7"},        {-1.25e-10, "-1.25e-10"},
      {123456789.125, "123456789.125"},
      // The shortest digits that read back, not every digit of the binary value.
      {12345678901234567000.0, "12345678901234567000"}, {0.000123, "0.000123"},
      {1.5e-6, "0.0000015"},                {-98765.4321, "-98765.4321"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
  // A float needs its own shortest digits: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(Marshal(0.1f), "0.1");
  EXPECT_EQ(Marshal(1.1e20f), "110000000000000000000");
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal. These integers also have more digits than a double can keep.
  EXPECT_EQ(Marshal(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(Marshal(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(Marshal(uint16_t{65535}), "65535");

  Writer w;
  // NaN becomes null and writing goes on, so the text stays valid JSON; the failure shows only in
  // Err(), which callers have to check.
  w.BeginArray().Double(std::numeric_limits<double>::quiet_NaN()).Double(1).EndArray();
  EXPECT_EQ(w.str(), "[null,1]");
  EXPECT_EQ(w.Err().Message(), "JSON has no number NaN");
}

struct Inner {
  std::string name;
  // Writes a complete object into the caller's writer, so the type can stand wherever a value may,
  // here as a list element.
  void WriteJSON(Writer& w) const { w.BeginObject().Member("name", name).EndObject(); }
};
struct Mode {
  int v;
  // The returned text is written as a JSON string: Mode{1} gives "fake-ip" in quotes.
  std::string MarshalText() const { return v == 1 ? "fake-ip" : "normal"; }
};

TEST(JsonWriter, Structure) {
  std::map<std::string, int> sorted{{"b", 2}, {"a", 1}};
  // Keys of a hash map must come out sorted by byte value, or the output would vary with the hash:
  // 'Z' (0x5a) puts "Zeta" before "alpha".
  std::unordered_map<std::string, bool> hashed{{"zeta", true}, {"Zeta", false}, {"alpha", true}};
  // An absent optional is written as null, while one holding an empty list is written as [].
  std::optional<std::vector<std::string>> absent;
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  const uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef, 0x01};

  Writer w;
  // Each Key is followed by one value, which may be a whole array. Commas come from the writer,
  // and Raw text goes in unquoted and unescaped.
  w.BeginObject()
      .Member("map", sorted)
      .Member("hashed", hashed)
      .Member("absent", absent)
      .Member("empty", empty)
      .Member("list", std::vector<Inner>{{"x"}, {"y"}})
      .Member("mode", Mode{1})
      .Key("raw")
      .Raw(R"({"k":[1,2]})")
      .Key("bytes")
      .Bytes(std::span<const uint8_t>(raw))
      .Member("time", Time::Date(2024, 5, 6, 7, 8, 9, 120000000))
      .Member("zero", Time())
      .Key("nested")
      .BeginArray()
      .BeginArray()
      .EndArray()
      .BeginObject()
      .EndObject()
      .Null()
      .Bool(false)
      .EndArray()
      .EndObject();
  // The 120,000,000 ns are cut to .12 with trailing zeros dropped, and a default Time is year 1,
  // not 1970. The five bytes leave a group of two, hence one '=' at the end.
  EXPECT_EQ(w.str(),
            R"({"map":{"a":1,"b":2},"hashed":{"Zeta":false,"alpha":true,"zeta":true},"absent":null,"empty":[],)"
            R"("list":[{"name":"x"},{"name":"y"}],"mode":"fake-ip","raw":{"k":[1,2]},"bytes":"3q2+7wE=",)"
            R"("time":"2024-05-06T07:08:09.12Z","zero":"0001-01-01T00:00:00Z","nested":[[],{},null,false]})");
  EXPECT_TRUE(w.Err().ok());
}

TEST(JsonWriter, Base64Padding) {
  // One leftover byte gives two digits and "==", two give three digits and "=". The last case
  // reaches the digits 62 and 63, '+' and '/', of the standard alphabet.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [in, out] : cases) {
    // AppendBase64 adds to its target, so every case needs a fresh string.
    std::string got;
    AppendBase64(got, std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    EXPECT_EQ(got, out) << in;
  }
}

}  // namespace
}  // namespace ferrox::common::json
