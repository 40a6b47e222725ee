/*
 * Opens small databases built by the fixture writers and checks the country codes and ASN pairs
 * that lookups return, including misses and odd records. The table-driven tests open shared files
 * directly by path. The other two go through the process-wide IPInstance and ASNInstance, which
 * find their files under the global home directory, so each test points that at a directory of its
 * own and reloads before its first lookup. They cover a database that is missing, damaged and then
 * replaced, and one that is swapped under running lookups.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "component/geodata/fixture.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/mmdb/mmdb_writer.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace ferrox::component::mmdb {
namespace {

using common::net::IPAddr;
using testgeo::TempDir;
using testmmdb::Value;
using Strings = std::vector<std::string>;

IPAddr Ip(std::string_view t) { return IPAddr::Parse(t).value(); }

// Country databases of the three flavours and ASN databases of the three kinds, written once.
class MmdbTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so the tests share these files
  // and must leave them as they are; the retry test copies one instead of moving it. dir_ has to
  // be set first, because Path reads it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testgeo::WriteMmdb(R"({"database_type":"GeoLite2-Country","output":")" + Path("country") + R"(",
      "types":{"country":"map","continent":"map","iso_code":"utf8_string","code":"utf8_string"},
      "networks":[{"network":"1.0.0.0/24","data":{"country":{"iso_code":"CN"}}},
                  {"network":"2.0.0.0/24","data":{"continent":{"code":"EU"}}},
                  {"network":"2001:db8::/32","data":{"country":{"iso_code":"DE"}}}]})");
    testgeo::WriteMmdb(R"({"database_type":"sing-geoip","output":")" + Path("sing") + R"(","root_data_type":"utf8_string",
      "networks":[{"network":"1.0.0.0/24","data":"cn"},{"network":"2.0.0.0/24","data":""}]})");
    testmmdb::Writer meta("Zuna-geoip0");
    meta.Insert("1.0.0.0/24", Value{std::vector<Value>{Value{std::string("cn")}, Value{std::string("hk")}}});
    meta.Insert("2.0.0.0/24", Value{std::string()});
    meta.Insert("3.0.0.0/24", Value{std::string("us")});
    meta.Insert("4.0.0.0/24", Value{std::vector<Value>{}});
    meta.Insert("5.0.0.0/24", Value{std::vector<Value>{Value{uint32_t{7}}, Value{std::string("jp")}}});
    meta.Insert("6.0.0.0/24", Value{uint32_t{7}});
    testgeo::WriteFile(Path("zuna"), meta.Bytes());
    const std::string asn_types = R"("types":{"autonomous_system_number":"uint32","autonomous_system_organization":"utf8_string"})";
    const std::string asn_net = R"("networks":[{"network":"1.0.0.0/24","data":{"autonomous_system_number":13335,"autonomous_system_organization":"Example Net"}}])";
    testgeo::WriteMmdb(R"({"database_type":"GeoLite2-ASN","output":")" + Path("asn") + "\"," + asn_types + "," + asn_net + "}");
    // The type name has a closing parenthesis followed by a quote, which would end a plain raw
    // string early; the x delimiter prevents that.
    testgeo::WriteMmdb(R"x({"database_type":"DBIP-ASN-Lite (compat=GeoLite2-ASN)","output":")x" + Path("dbip") + "\"," + asn_types + "," + asn_net + "}");
    testgeo::WriteMmdb(R"({"database_type":"ipinfo generic_asn_free.mmdb","output":")" + Path("ipinfo") + R"(",
      "networks":[{"network":"1.0.0.0/24","data":{"asn":"AS123","name":"Info Net"}}]})");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string Path(std::string_view name) { return *dir_ / (std::string(name) + ".mmdb"); }

  static TempDir* dir_;
};
TempDir* MmdbTest::dir_ = nullptr;

TEST_F(MmdbTest, CountryCodesByFlavour) {
  struct Case {
    std::string db;
    DatabaseType type;
    std::string ip;
    Strings want;
  };
  const Case cases[] = {
      {"country", DatabaseType::kMaxmind, "1.0.0.1", {"cn"}},
      {"country", DatabaseType::kMaxmind, "2.0.0.1", {}},  // a record without a country
      {"country", DatabaseType::kMaxmind, "9.9.9.9", {}},  // no record
      {"country", DatabaseType::kMaxmind, "2001:db8::1", {"de"}},
      {"sing", DatabaseType::kSing, "1.0.0.1", {"cn"}},
      {"sing", DatabaseType::kSing, "2.0.0.1", {}},  // an empty text
      {"zuna", DatabaseType::kMetaV0, "1.0.0.1", {"cn", "hk"}},
      {"zuna", DatabaseType::kMetaV0, "2.0.0.1", {""}},  // an empty text is kept
      {"zuna", DatabaseType::kMetaV0, "3.0.0.1", {"us"}},
      {"zuna", DatabaseType::kMetaV0, "4.0.0.1", {}},
      {"zuna", DatabaseType::kMetaV0, "5.0.0.1", {"jp"}},  // elements that are not texts are skipped
      {"zuna", DatabaseType::kMetaV0, "6.0.0.1", {}},
      {"zuna", DatabaseType::kMetaV0, "8.8.8.8", {}},
  };
  for (const Case& c : cases) {
    auto r = OpenIPReader(Path(c.db));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Type(), c.type) << c.db;
    EXPECT_EQ((*r)->LookupCode(Ip(c.ip)), c.want) << c.db << " " << c.ip;
  }
}

TEST_F(MmdbTest, ASNByKind) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string db;
    std::string ip;
    Pair want;
  };
  // A miss depends on the kind: the asn database gives the number as 0, the ipinfo one as an empty
  // text. The ipinfo record holds AS123, and the lookup returns 123 without the letters.
  const Case cases[] = {
      {"asn", "1.0.0.1", {"13335", "Example Net"}},
      {"asn", "9.9.9.9", {"0", ""}},
      {"dbip", "1.0.0.1", {"13335", "Example Net"}},
      {"ipinfo", "1.0.0.1", {"123", "Info Net"}},
      {"ipinfo", "9.9.9.9", {"", ""}},
      {"country", "1.0.0.1", {"", ""}},  // unsupported type: a warning, two empty texts
  };
  for (const Case& c : cases) {
    auto r = OpenASNReader(Path(c.db));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->LookupASN(Ip(c.ip)), c.want) << c.db << " " << c.ip;
  }
}

TEST_F(MmdbTest, MissingOrCorruptDatabaseIsAnErrorAndTheNextUseRetries) {
  TempDir home;
  constant::path().SetHomeDir(home.path());
  ferrox::testing::LogCapture logs;
  ReloadIP();
  ReloadASN();

  EXPECT_FALSE(IPInstance());  // no file at all
  testgeo::WriteFile(home / "geoip.zunadb", "not a database");
  EXPECT_FALSE(IPInstance());
  // The metadata of this format sits at the end of the file, so keeping the first 100 bytes loses
  // it.
  testgeo::WriteFile(home / "ASN.mmdb", testgeo::ReadFile(Path("asn")).substr(0, 100));
  EXPECT_FALSE(ASNInstance());
  EXPECT_FALSE(Verify(home / "ASN.mmdb"));

  // copy_file without options fails when the target exists, and the damaged geoip.zunadb is still
  // there. The copy goes beside it, and the rename replaces it in one step.
  std::filesystem::copy_file(Path("zuna"), home / "geoip.zunadb.new");
  std::filesystem::rename(home / "geoip.zunadb.new", home / "geoip.zunadb");
  auto ip = IPInstance();
  ASSERT_TRUE(ip) << ip.error().Message();
  EXPECT_EQ((*ip)->LookupCode(Ip("3.0.0.1")), Strings{"us"});
  EXPECT_EQ(logs.Count("Can't load MMDB"), 2);
  ReloadIP();
}

// Lookups run in several threads while the database file is replaced (by rename) and reloaded:
// every lookup sees one of the two databases, whole.
TEST_F(MmdbTest, DatabaseReplacedWhileLookupsRun) {
  TempDir home;
  constant::path().SetHomeDir(home.path());
  testmmdb::Writer a("sing-geoip"), b("sing-geoip");
  a.Insert("1.0.0.0/8", Value{std::string("aa")});
  b.Insert("1.0.0.0/8", Value{std::string("bb")});
  const std::string bytes[2] = {a.Bytes(), b.Bytes()};
  testgeo::WriteFile(home / "Country.mmdb", bytes[0]);
  ReloadIP();
  ferrox::testing::LogCapture quiet;

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen_a{0}, seen_b{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_acquire)) {
        // A reload may come between this call and the lookup, so the reader must stay usable for
        // as long as r holds it.
        auto r = IPInstance();
        if (!r) {
          bad.fetch_add(1);
          continue;
        }
        const Strings codes = (*r)->LookupCode(Ip("1.2.3.4"));
        if (codes == Strings{"aa"}) {
          seen_a.fetch_add(1);
        } else if (codes == Strings{"bb"}) {
          seen_b.fetch_add(1);
        } else {
          bad.fetch_add(1);
        }
      }
    });
  }
  // The file starts as bytes[0], so round 1 installs bytes[1] and every later round changes the
  // content again.
  for (int i = 1; i <= 200; ++i) {
    // Written under another name, so that opening Country.mmdb never meets a half-written file.
    // That is why the readers count a failed IPInstance as bad.
    testgeo::WriteFile(home / "next.mmdb", bytes[i % 2]);
    std::filesystem::rename(home / "next.mmdb", home / "Country.mmdb");
    ReloadIP();
    std::this_thread::yield();
  }
  stop.store(true, std::memory_order_release);
  // The readers use the locals by reference, so they must end before the test returns. Leaving the
  // test between their start and this join would destroy joinable threads and terminate the
  // program.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Only the sum is checked, as scheduling may let the readers see just one of the two databases.
  EXPECT_GT(seen_a.load() + seen_b.load(), 0);
  ReloadIP();
}

}  // namespace
}  // namespace ferrox::component::mmdb
