// Fetching one geo database to a path through a fake download: the body must be a usable database
// before anything is written, and the file lands whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime/runtime.hpp"
#include "component/updater/geo.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::updater {
namespace {

namespace fs = std::filesystem;

// A GeoIP list with the one entry "CN" holding 1.2.3.0/24 (protobuf, written out by hand).
const std::string kGeoIPList("\x0a\x0e\x0a\x02" "CN" "\x12\x08\x0a\x04\x01\x02\x03\x00\x10\x18", 16);

// Runs the coroutine on the IO executor and blocks the calling thread for its result. After 60
// seconds it aborts the whole process, since get() on an unfinished future would wait forever. An
// exception thrown in the task is rethrown by get().
Error RunTask(Task<Error> task) {
  auto fut = asio::co_spawn(common::runtime::IoExecutor(), std::move(task), asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
  return fut.get();
}

TEST(GeoUpdater, PathFetchValidatesBeforeWriting) {
  std::string tmpl = (fs::temp_directory_path() / "ferrox-geo-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  // Four different URLs, so that the downloader below can tell which database was asked for.
  ferrox::testing::SetSetting(&constant::Settings::geox_url, constant::GeoXUrl{"http://geo/ip.dat", "http://geo/country.mmdb", "http://geo/asn.mmdb", "http://geo/site.dat"});
  struct Case {
    const char* name;
    Result<geodata::HttpResponse> response;
    bool mmdb;
    std::string path;
    std::string want_prefix;  // "" for success
  };
  const std::string target = (dir / "GeoIP.dat").string();
  // The order matters: the failing cases that share `target` expect no file there, so the one that
  // writes it comes last. The 404 page is expected to fail as an invalid database, not as a failed
  // download.
  const std::vector<Case> cases = {
      {"transport error", Error::New("connection refused"), false, target,
       "can't download GeoIP database file: connection refused"},
      {"error page", geodata::HttpResponse{404, "<html>not found</html>"}, false, target, "invalid GeoIP database file: "},
      {"empty body", geodata::HttpResponse{200, ""}, false, target, "invalid GeoIP database file: "},
      {"not a MaxMind database", geodata::HttpResponse{200, "garbage"}, true, (dir / "Country.mmdb").string(),
       "invalid MMDB database file: "},
      {"missing folder", geodata::HttpResponse{200, kGeoIPList}, false, (dir / "none" / "GeoIP.dat").string(),
       "can't save GeoIP database file: "},
      {"good list", geodata::HttpResponse{200, kGeoIPList}, false, target, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is held by reference, which works because RunTask blocks until the task has ended.
    SetDownloader([&c](std::string url, std::chrono::seconds) -> Task<Result<geodata::HttpResponse>> {
      EXPECT_EQ(url, c.mmdb ? "http://geo/country.mmdb" : "http://geo/ip.dat");
      co_return c.response;
    });
    Error err = RunTask(c.mmdb ? UpdateMMDBWithPath(c.path) : UpdateGeoIpWithPath(c.path));
    if (c.want_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
      // Read in binary and compared as whole strings, because the list contains a zero byte.
      std::ifstream in(c.path, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_EQ(ss.str(), kGeoIPList);
    } else {
      // Most prefixes end at the colon, leaving the detail after it open; the transport error is
      // spelled out in full.
      EXPECT_EQ(err.Message().substr(0, c.want_prefix.size()), c.want_prefix) << err.Message();
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  // Drops the last lambda before `cases`, which it refers to, goes away.
  SetDownloader({});
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ferrox::component::updater
