/*
 * Exercises the standard and memconservative loaders directly, without the matcher cache or
 * downloads above them. Lists are written into a temporary home directory, both loaders read them
 * by name, and their results or error texts are compared. The standard loader is shared through
 * the fixture, while tests create memconservative loaders locally, because such a loader remembers
 * what it has loaded and only a fresh one is sure to read the file. Byte strings built by hand
 * cover layouts and damage that protoc would not write.
 */
#include <gtest/gtest.h>

#include "component/geodata/fixture.hpp"
#include "component/geodata/geodata.hpp"
#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/standard/standard.hpp"
#include "constant/path.hpp"

namespace ferrox::component::geodata {
namespace {

using testgeo::Encode;
using testgeo::ListEntry;
using testgeo::TempDir;
using testgeo::WriteFile;

// A home directory with GeoSite.dat and GeoIP.dat written from text-format lists.
class LoaderTest : public ::testing::Test {
 protected:
  // The loaders resolve bare names such as "GeoSite.dat" against this directory, so it must be set
  // before a test loads anything.
  void SetUp() override { constant::path().SetHomeDir(home_.path()); }

  void WriteSites(std::string_view text) { WriteFile(home_ / "GeoSite.dat", Encode("GeoSiteList", text)); }
  void WriteIPs(std::string_view text) { WriteFile(home_ / "GeoIP.dat", Encode("GeoIPList", text)); }

  TempDir home_;
  standard::StandardLoader standard_;
};

// A failed result gives an empty vector, just as an empty list does, so comparing with a non-empty
// expectation also checks for success.
std::vector<std::string> Values(const Result<DomainList>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const auto& d : **r) out.push_back(d.value);
  }
  return out;
}

// Writes each range as address length in bytes, a slash, the prefix and a space: an IPv4 /24
// becomes "4/24 ". The address bytes themselves do not appear, and a failure gives an empty
// string.
std::string Texts(const Result<CIDRList>& r) {
  std::string out;
  if (r) {
    for (const auto& c : **r) out += std::to_string(c.ip.size()) + "/" + std::to_string(c.prefix) + " ";
  }
  return out;
}

TEST_F(LoaderTest, BothLoadersReturnTheFirstListWhoseNameMatchesIgnoringCase) {
  WriteSites(R"(entry { country_code: "CN" domain { type: Full value: "first.example" } }
                entry { country_code: "cn" domain { type: Full value: "second.example" } })");
  // For "cn" the second entry is the exact match, yet the first must win because case is ignored
  // and file order decides.
  for (std::string_view name : {"cn", "Cn", "CN"}) {
    // A new loader for each spelling, so that no answer comes from the cache of the one before.
    memconservative::MemConservativeLoader memc;
    EXPECT_EQ(Values(standard_.LoadSiteByPath("GeoSite.dat", name)), std::vector<std::string>{"first.example"});
    EXPECT_EQ(Values(memc.LoadSiteByPath("GeoSite.dat", name)), std::vector<std::string>{"first.example"});
  }
}

TEST_F(LoaderTest, WalkSkipsOtherEntriesAndAgreesWithTheStandardLoader) {
  // The last address is 16 raw bytes: space, \001, \r and \270 are 20 01 0d b8, so with the zeros
  // it is 2001:db8::/32.
  WriteIPs(R"(entry { country_code: "private" cidr { ip: "\n\000\000\000" prefix: 8 } }
              entry { country_code: "cn" cidr { ip: "\001\002\003\000" prefix: 24 }
                      cidr { ip: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\000" prefix: 32 } })");
  memconservative::MemConservativeLoader memc;
  auto a = standard_.LoadIPByPath("GeoIP.dat", "cn");
  auto b = memc.LoadIPByPath("GeoIP.dat", "cn");
  EXPECT_EQ(Texts(a), "4/24 16/32 ");
  EXPECT_EQ(Texts(b), Texts(a));
  // A second request is served from the loader's cache, after the file is gone.
  std::filesystem::remove(home_ / "GeoIP.dat");
  // Asking for "CN" after "cn" also shows that the cache ignores the case of the code.
  EXPECT_EQ(Texts(memc.LoadIPByPath("GeoIP.dat", "CN")), Texts(a));
}

TEST_F(LoaderTest, FailureTexts) {
  WriteIPs(R"(entry { country_code: "cn" cidr { ip: "\001\002\003\000" prefix: 24 } })");
  WriteSites(R"(entry { country_code: "cn" domain { type: Full value: "a.example" } })");
  WriteFile(home_ / "empty.dat", "");
  memconservative::MemConservativeLoader memc;
  const std::string missing = home_ / "missing.dat";
  struct Case {
    std::string name;
    Error got;
    std::string want;
  };
  // The memconservative loader wraps each cause in its own "failed to decode" text, so a missing
  // file carries two layers. An empty file is a valid protobuf message with no entries, hence "not
  // found" and not a decoding error. Loading by bytes is refused outright by that loader.
  const Case cases[] = {
      {"standard, unknown code", standard_.LoadIPByPath("GeoIP.dat", "xx").error(), "country xx not found"},
      {"memc, unknown code", memc.LoadIPByPath("GeoIP.dat", "xx").error(),
       "failed to decode geodata file: GeoIP.dat, base error: country code xx not found in GeoIP.dat"},
      {"standard, unknown list", standard_.LoadSiteByPath("GeoSite.dat", "xx").error(), "list xx not found"},
      {"memc, unknown list", memc.LoadSiteByPath("GeoSite.dat", "xx").error(),
       "failed to decode geodata file: GeoSite.dat, base error: list xx not found in GeoSite.dat"},
      {"standard, empty file", standard_.LoadSiteByPath("empty.dat", "cn").error(), "list cn not found"},
      {"memc, empty file", memc.LoadSiteByPath("empty.dat", "cn").error(),
       "failed to decode geodata file: empty.dat, base error: list cn not found in empty.dat"},
      {"standard, missing file", standard_.LoadSiteByPath("missing.dat", "cn").error(),
       "failed to open file: missing.dat, base error: open " + missing + ": no such file or directory"},
      {"memc, missing file", memc.LoadSiteByPath("missing.dat", "cn").error(),
       "failed to decode geodata file: missing.dat, base error: failed to open file: " + missing +
           ", base error: open " + missing + ": no such file or directory"},
      {"memc by bytes, ip", memc.LoadIPByBytes("", "cn").error(), "memConservative do not support LoadIPByBytes"},
      {"memc by bytes, site", memc.LoadSiteByBytes("", "cn").error(),
       "memConservative do not support LoadSiteByBytes"},
      {"unknown loader", GetGeoDataLoader("fast").error(), "unable to locate GeoData loader fast"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(c.got.Message(), c.want) << c.name;
  }
}

TEST_F(LoaderTest, UnusualLayoutFallsBackToTheWholeFile) {
  // An entry whose message starts with its cidr field: the walk cannot read the name first.
  std::string reordered = Encode("GeoIP", R"(cidr { ip: "\001\002\003\000" prefix: 24 })") + std::string("\x0a\x02" "cn");
  // Protobuf allows fields in any order, so the name appended after the cidr is valid. The literal
  // above is split before "cn" because c is a hex digit and would otherwise be read as part of
  // \x02. The ordinary "private" entry comes first, so the walk has to step over it before it
  // meets the odd one.
  std::string file = ListEntry(Encode("GeoIP", R"(country_code: "private")")) + ListEntry(reordered);
  WriteFile(home_ / "GeoIP.dat", file);
  memconservative::MemConservativeLoader memc;
  EXPECT_EQ(Texts(memc.LoadIPByPath("GeoIP.dat", "cn")), "4/24 ");
  EXPECT_EQ(Texts(standard_.LoadIPByPath("GeoIP.dat", "cn")), "4/24 ");
}

TEST_F(LoaderTest, DamagedFilesGiveTheDecodeError) {
  const std::string whole = Encode("GeoSiteList", R"(entry { country_code: "cn" domain { type: Full value: "a.example" } })");
  struct Case {
    std::string name;
    std::string bytes;
  };
  // In the second case the length bytes ff ff ff ff 0f decode to 4294967295, far past the end. In
  // the third, length 1 leaves the entry with a tag and nothing after it. The fourth runs to 11
  // bytes, while a varint may have at most 10. In the last, the framing is right but ff fe is not
  // valid UTF-8, which a proto3 string must be.
  const Case cases[] = {
      {"cut inside the entry", whole.substr(0, whole.size() - 2)},
      {"length beyond the file", std::string("\x0a\xff\xff\xff\xff\x0f\x0a\x02" "cn")},
      {"entry shorter than its name", std::string("\x0a\x01\x0a\x02" "cn")},
      {"overlong varint", std::string("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01")},
      {"name not UTF-8", ListEntry(std::string("\x0a\x02\xff\xfe"))},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file, so the loader below must be new to see the current
    // bytes.
    WriteFile(home_ / "bad.dat", c.bytes);
    memconservative::MemConservativeLoader memc;
    auto m = memc.LoadSiteByPath("bad.dat", "cn");
    auto s = standard_.LoadSiteByPath("bad.dat", "cn");
    ASSERT_FALSE(s) << c.name;
    ASSERT_FALSE(m) << c.name;
    // Only the wrapper is compared; the decoding message after it may differ from case to case.
    EXPECT_TRUE(m.error().Message().starts_with("failed to decode geodata file: bad.dat, base error: ")) << c.name;
  }
  // A cut that leaves the wanted entry whole is still readable by the walk.
  const std::string two = whole + ListEntry(Encode("GeoSite", R"(country_code: "us")"));
  // Dropping the last byte damages just the trailing "us" entry. The walk finds cn first and stops
  // before reaching the damage.
  WriteFile(home_ / "cut.dat", two.substr(0, two.size() - 1));
  memconservative::MemConservativeLoader memc;
  EXPECT_EQ(Values(memc.LoadSiteByPath("cut.dat", "cn")), std::vector<std::string>{"a.example"});
}

TEST_F(LoaderTest, DecodesEveryFieldOfTheSchema) {
  WriteSites(R"(entry { country_code: "cn"
      domain { type: Regex value: "^a+$" attribute { key: "ads" bool_value: true } attribute { key: "n" int_value: -5 } }
      domain { value: "kw" } })");
  auto r = standard_.LoadSiteByPath("GeoSite.dat", "cn");
  ASSERT_TRUE(r) << r.error().Message();
  const auto& list = **r;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].type, router::Domain::Type::Regex);
  EXPECT_EQ(list[0].value, "^a+$");
  ASSERT_EQ(list[0].attribute.size(), 2u);
  EXPECT_EQ(list[0].attribute[0].key, "ads");
  // std::get throws if the variant holds another type, so these lines check the kind of the value
  // as well as its content.
  EXPECT_EQ(std::get<bool>(list[0].attribute[0].typed_value), true);
  EXPECT_EQ(std::get<int64_t>(list[0].attribute[1].typed_value), -5);
  // The second domain names no type, and an enum field that is left out reads as its zero value,
  // here Plain.
  EXPECT_EQ(list[1].type, router::Domain::Type::Plain);
}

}  // namespace
}  // namespace ferrox::component::geodata
