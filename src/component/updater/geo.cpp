#include "component/updater/geo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include <maxminddb.h>

#include "common/runtime/runtime.hpp"
#include "component/geodata/standard/standard.hpp"
#include "component/mmdb/mmdb.hpp"

namespace ferrox::component::updater {
namespace {

constexpr auto kTimeout = std::chrono::seconds(90);

std::mutex g_mu;
geodata::DownloadFunc g_download;

struct Database {
  std::string_view name;                               // in messages
  std::string geodata::GeoXUrl::*url;                  // its download address
  std::function<Error(const std::string&)> validate;  // of the downloaded bytes
  std::function<void()> reload;                        // for the database readers; empty for lists
};

// Opens the bytes as a MaxMind database (from memory: nothing is written before the check).
Error ValidateMaxMind(const std::string& bytes) {
  // libmaxminddb opens files only: check through a private temporary file.
  char tmpl[] = "/tmp/ferrox-mmdb-XXXXXX";
  int fd = ::mkostemp(tmpl, O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmpl);
      return Error::FromErrno(errno);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  MMDB_s db;
  int status = MMDB_open(tmpl, MMDB_MODE_MMAP, &db);
  ::unlink(tmpl);
  if (status != MMDB_SUCCESS) return Error::New(MMDB_strerror(status));
  MMDB_close(&db);
  return {};
}

Error ValidateGeoIP(const std::string& bytes) {
  geodata::standard::StandardLoader loader;
  auto r = loader.LoadIPByBytes(bytes, "cn");
  return r ? Error() : r.error();
}

Error ValidateGeoSite(const std::string& bytes) {
  geodata::standard::StandardLoader loader;
  auto r = loader.LoadSiteByBytes(bytes, "cn");
  return r ? Error() : r.error();
}

Task<Error> UpdateWithPath(const Database& db, std::string path) {
  const std::string url = geodata::GeoXUrls().*(db.url);
  auto resp = co_await Download(url);
  if (!resp) {
    if (db.reload) db.reload();
    co_return Error::Format("can't download {} database file: {}", db.name, resp.error());
  }
  const std::string body = std::move(resp->body);
  Error invalid = co_await common::runtime::RunBlocking([&db, &body] { return db.validate(body); });
  if (invalid) {
    if (db.reload) db.reload();
    co_return Error::Format("invalid {} database file: {}", db.name, invalid);
  }
  Error save = co_await common::runtime::RunBlocking([&path, &body] { return WriteByRename(path, body, 0644); });
  if (db.reload) db.reload();
  if (save) co_return Error::Format("can't save {} database file: {}", db.name, save);
  co_return Error();
}

const Database kMMDB{"MMDB", &geodata::GeoXUrl::Mmdb, ValidateMaxMind, mmdb::ReloadIP};
const Database kASN{"ASN", &geodata::GeoXUrl::ASN, ValidateMaxMind, mmdb::ReloadASN};
const Database kGeoIP{"GeoIP", &geodata::GeoXUrl::GeoIp, ValidateGeoIP, {}};
const Database kGeoSite{"GeoSite", &geodata::GeoXUrl::GeoSite, ValidateGeoSite, {}};

}  // namespace

void SetDownloader(geodata::DownloadFunc fn) {
  std::lock_guard lock(g_mu);
  g_download = std::move(fn);
}

Task<Result<geodata::HttpResponse>> Download(std::string url) { return Download(std::move(url), kTimeout); }

Task<Result<geodata::HttpResponse>> Download(std::string url, std::chrono::seconds timeout) {
  geodata::DownloadFunc fn;
  {
    std::lock_guard lock(g_mu);
    fn = g_download;
  }
  if (!fn) co_return Error::New("no downloader is installed");
  co_return co_await fn(std::move(url), timeout);
}

Error WriteByRename(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".ferrox-tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::Format("write {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Format("rename {}: {}", path, std::strerror(err));
  }
  return {};
}

Task<Error> UpdateMMDBWithPath(std::string path) { return UpdateWithPath(kMMDB, std::move(path)); }
Task<Error> UpdateASNWithPath(std::string path) { return UpdateWithPath(kASN, std::move(path)); }
Task<Error> UpdateGeoIpWithPath(std::string path) { return UpdateWithPath(kGeoIP, std::move(path)); }
Task<Error> UpdateGeoSiteWithPath(std::string path) { return UpdateWithPath(kGeoSite, std::move(path)); }

}  // namespace ferrox::component::updater
