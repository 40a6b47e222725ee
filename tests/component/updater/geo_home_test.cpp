// Refreshing the geo databases in their home files against a local nginx: unchanged content writes
// nothing and keeps the matchers, new content replaces the file and the matchers, failures keep
// the file; the all-databases refresh touches only the files in use and runs once at a time.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/runtime/runtime.hpp"
#include "component/geodata/fixture.hpp"
#include "component/geodata/geodata.hpp"
#include "component/resource/nginx.hpp"
#include "component/resource/vehicle.hpp"
#include "component/updater/geo.hpp"
#include "constant/path.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::updater {
namespace {

using testgeo::Encode;
using testgeo::ReadFile;
using testgeo::WriteFile;

// A GeoIP list whose "cn" entry is first_octet.0.0.0/8.
std::string IPList(int first_octet) {
  return Encode("GeoIPList",
                fmt::format(R"(entry {{ country_code: "cn" cidr {{ ip: "\{:03o}\000\000\000" prefix: 8 }} }})", first_octet));
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

common::net::IPAddr IP(std::string_view text) { return common::net::IPAddr::Parse(text).value(); }

class GeoHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready()) << "nginx did not start";
    fs_home_ = dir_ / "home";
    std::filesystem::create_directories(fs_home_);
    constant::path().SetHomeDir(fs_home_);
    ferrox::testing::SetSetting(&constant::Settings::etag_support, false);  // no cache file of the process's: every read is unconditional
    ferrox::testing::SetSetting(&constant::Settings::geodata_mode, true);
    ferrox::testing::SetSetting(&constant::Settings::geodata_loader, "standard");
    ferrox::testing::SetSetting(&constant::Settings::geox_url, constant::GeoXUrl{nginx_.Url("/GeoIP.dat"), nginx_.Url("/Country.mmdb"), nginx_.Url("/ASN.mmdb"),
                         nginx_.Url("/GeoSite.dat")});
    geodata::ClearGeoIPCache();
    geodata::ClearInUse();
    log::SetLevel(log::LogLevel::kInfo);
  }
  void TearDown() override {
    ferrox::testing::SetSetting(&constant::Settings::etag_support, true);
    ferrox::testing::SetSetting(&constant::Settings::geodata_mode, false);
    geodata::ClearGeoIPCache();
    geodata::ClearInUse();
  }
  std::string Home(std::string_view name) const { return fs_home_ + "/" + std::string(name); }
  Result<geodata::router::IPMatcherPtr> Matcher() { return run_.Run(geodata::LoadGeoIPMatcher("cn")); }

  testgeo::TempDir dir_;
  testing::resource::Nginx nginx_{dir_ / "nginx"};
  std::string fs_home_;
  ferrox::testing::CoRunner run_;
};

TEST_F(GeoHomeTest, GeoIPListRefresh) {
  const std::string path = Home("GeoIP.dat");
  WriteFile(path, IPList(1));
  auto before = Matcher();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_TRUE((*before)->Match(IP("1.2.3.4")));

  // The same bytes: nothing written, the matcher built from the file stays.
  nginx_.Replace("GeoIP.dat", IPList(1));
  const ino_t inode = Inode(path);
  Error err = run_.Run(UpdateGeoIp());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Inode(path), inode);
  EXPECT_EQ(Matcher().value(), before.value());

  // Failures keep the file as it is.
  struct Case {
    const char* name;
    std::optional<std::string> served;  // nullopt: no such file (404)
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"not found", std::nullopt, "can't download GeoIP database file: 404 Not Found"},
      {"empty body", "", "can't download GeoIP database file: no data"},
      {"not a list", "<html>moved</html>", "invalid GeoIP database file: "},
      {"no list cn", Encode("GeoIPList", R"(entry { country_code: "us" cidr { ip: "\001\000\000\000" prefix: 8 } })"),
       "invalid GeoIP database file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "nginx/www/GeoIP.dat");
    if (c.served) nginx_.Replace("GeoIP.dat", *c.served);
    err = run_.Run(UpdateGeoIp());
    EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << err.Message();
    EXPECT_EQ(ReadFile(path), IPList(1));
    EXPECT_EQ(Matcher().value(), before.value());
  }

  // A new list replaces the file and the matchers are built from it.
  nginx_.Replace("GeoIP.dat", IPList(5));
  err = run_.Run(UpdateGeoIp());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(path), IPList(5));
  auto after = Matcher();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE((*after)->Match(IP("5.6.7.8")));
  EXPECT_FALSE((*after)->Match(IP("1.2.3.4")));
}

TEST_F(GeoHomeTest, NothingInUseDownloadsNothing) {
  ferrox::testing::LogCapture logs;
  Error err = run_.Run(UpdateGeoDatabases());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(logs.Text().find("[GEO] Start updating GEO database"), std::string::npos);
  EXPECT_NE(logs.Text().find("[GEO] Updating GEO database"), std::string::npos);
  EXPECT_EQ(nginx_.AccessLog(), "");
}

// A listener that takes connections and never answers: a download to it stays in flight until the
// test closes the connection.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~SilentServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  // Waits (bounded) for a client to connect.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  void Hangup() {
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

TEST_F(GeoHomeTest, RefreshesInUseOnceAtATime) {
  // Mark the GeoIP list and the GeoSite list in use through their initialisations.
  WriteFile(Home("GeoIP.dat"), IPList(1));
  const std::string old_site = Encode("GeoSiteList", R"(entry { country_code: "cn" domain { type: Domain value: "a.cn" } })");
  WriteFile(Home("GeoSite.dat"), old_site);
  nginx_.Replace("GeoSite.dat", old_site);  // unchanged: only the GeoIP download can fail
  ASSERT_FALSE(run_.Run(geodata::InitGeoIP()));
  ASSERT_FALSE(run_.Run(geodata::InitGeoSite()));

  SilentServer silent;
  ferrox::testing::SetSetting(&constant::Settings::geox_url, constant::GeoXUrl{silent.Url("/GeoIP.dat"), nginx_.Url("/Country.mmdb"), nginx_.Url("/ASN.mmdb"),
                       nginx_.Url("/GeoSite.dat")});
  ferrox::testing::LogCapture logs;
  auto first = asio::co_spawn(common::runtime::IoExecutor(), UpdateGeoDatabases(), asio::use_future);
  ASSERT_TRUE(silent.Accept());
  Error second = run_.Run(UpdateGeoDatabases());
  EXPECT_EQ(second.Message(), "GEO database is updating, skip");
  silent.Hangup();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Error err = first.get();
  EXPECT_TRUE(err.Message().starts_with("can't download GeoIP database file: ")) << err.Message();
  EXPECT_NE(logs.Text().find("[GEO] update GEO database error: can't download GeoIP database file: "),
            std::string::npos);
  // The skipped refresh downloaded nothing; the first one fetched only the lists in use, never the
  // country database.
  const std::string served = nginx_.AccessLog();
  EXPECT_EQ(served.find("/Country.mmdb"), std::string::npos);
  EXPECT_LE(std::count(served.begin(), served.end(), '\n'), 1) << served;

  // Free again: both lists are refreshed.
  ferrox::testing::SetSetting(&constant::Settings::geox_url, constant::GeoXUrl{nginx_.Url("/GeoIP.dat"), nginx_.Url("/Country.mmdb"), nginx_.Url("/ASN.mmdb"),
                       nginx_.Url("/GeoSite.dat")});
  const std::string site = Encode("GeoSiteList", R"(entry { country_code: "cn" domain { type: Domain value: "b.cn" } })");
  nginx_.Replace("GeoIP.dat", IPList(5));
  nginx_.Replace("GeoSite.dat", site);
  err = run_.Run(UpdateGeoDatabases());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(Home("GeoIP.dat")), IPList(5));
  EXPECT_EQ(ReadFile(Home("GeoSite.dat")), site);
}

}  // namespace
}  // namespace ferrox::component::updater
