/*
 * Refreshes geo databases by fetching a body, validating it on the blocking pool and only then
 * writing it over the old file. A constant describes each database, so two shared routines serve
 * them all: one compares hashes with the home file and skips unchanged data, the other writes
 * every valid body to a path the caller gives. The second fetches through the installed
 * downloader, which must be set first; the first reads through an HTTP vehicle. The combined
 * refresh starts one task per database in use, and the tasks meet in a shared counter that wakes
 * the caller when the last one ends.
 */
#include "component/updater/geo.hpp"

#include <cerrno>
#include <cstring>
#include <functional>
#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <maxminddb.h>

#include "base/file_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "common/pool/trim.hpp"
#include "common/runtime/event.hpp"
#include "common/utils/hash.hpp"
#include "component/resource/vehicle.hpp"
#include "constant/path.hpp"
#include "context/context.hpp"
#include "log/log.hpp"
#include "component/geodata/standard/standard.hpp"
#include "constant/settings.hpp"
#include "component/mmdb/mmdb.hpp"

namespace ferrox::component::updater {
namespace {

constexpr auto kTimeout = std::chrono::seconds(90);

// Guards g_download alone; it is held just long enough to swap or copy the function, never across
// a co_await.
std::mutex g_mu;
geodata::DownloadFunc g_download;
// True while UpdateGeoDatabases runs. The single-database calls neither set it nor look at it.
std::atomic<bool> g_updating{false};

// What the shared routines need to know about one database. They keep a reference to it across
// suspensions, so an instance must outlive every task using it; the constants below live at
// namespace scope for that.
struct Database {
  std::string_view name;                               // in messages
  // A pointer to member rather than a string, so the address is looked up in the current settings
  // on each update and a changed setting applies to the next one.
  std::string geodata::GeoXUrl::*url;                  // its download address
  std::function<Error(const std::string&)> validate;  // of the downloaded bytes
  std::function<void()> reload;                        // for the database readers; empty for lists
  std::function<std::string()> home;                   // the home file
  std::function<void()> refresh;                       // what the readers of the home file need
};

// Opens the bytes as a MaxMind database (from memory: nothing is written before the check).
Error ValidateMaxMind(const std::string& bytes) {
  // libmaxminddb opens files only: check through a private temporary file.
  std::string tmpl = os::TempFolder() + "/ferrox-mmdb-XXXXXX";
  int fd = os::CreateTempFile(tmpl, 0600);
  if (fd < 0) return Error::FromErrno(errno);
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop resumes at the offset until the whole
  // body is on disk; opening a shortened file would reject a good download.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Error::FromErrno(errno);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  MMDB_s db;
  // Opening makes the library locate and parse the metadata, which is the whole test here; the
  // records themselves are not walked.
  int status = MMDB_open(tmpl.c_str(), MMDB_MODE_MMAP, &db);
  // Closed before the removal: Windows removes no file that is mapped.
  if (status == MMDB_SUCCESS) MMDB_close(&db);
  ::unlink(tmpl.c_str());
  if (status != MMDB_SUCCESS) return Error::New(MMDB_strerror(status));
  return {};
}

// Accepts the body when the loader can produce the "cn" list from it; the list itself is dropped
// and just the error is kept.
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

// Fetches, validates and writes without comparing against the old file. The path is taken by value
// because the coroutine frame must own it while the blocking step refers to it.
Task<Error> UpdateWithPath(const Database& db, std::string path) {
  const std::string url = constant::CurrentSettings()->geox_url.*(db.url);
  auto resp = co_await Download(url);
  if (!resp) {
    // The reload hook runs on every outcome, here and below, and is empty for the list databases,
    // hence the test before each call.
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

// The readers of a MaxMind file reopen it on their next use; handing the file over by rename keeps
// the mapping of a reader still in use valid, so there is nothing to close before the write.
const Database kMMDB{"MMDB", &geodata::GeoXUrl::Mmdb, ValidateMaxMind, mmdb::ReloadIP,
                     [] { return constant::path().MMDB(); }, mmdb::ReloadIP};
const Database kASN{"ASN", &geodata::GeoXUrl::ASN, ValidateMaxMind, mmdb::ReloadASN,
                    [] { return constant::path().ASN(); }, mmdb::ReloadASN};
// With no reload hook, fetching a list to a caller's path leaves the list caches alone; only the
// home refresh clears them.
const Database kGeoIP{"GeoIP", &geodata::GeoXUrl::GeoIp, ValidateGeoIP, {},
                      [] { return constant::path().GeoIP(); }, geodata::ClearGeoIPCache};
const Database kGeoSite{"GeoSite", &geodata::GeoXUrl::GeoSite, ValidateGeoSite, {},
                        [] { return constant::path().GeoSite(); }, geodata::ClearGeoSiteCache};

// The all-zero hash when the file cannot be read: any download then counts as new.
common::utils::HashType HashOfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // A read error midway leaves a partial string, whose hash would describe no real file.
  if (in.bad()) return {};
  return common::utils::MakeHash(bytes);
}

// Hashes the home file, hands that hash to the vehicle and writes only when the returned hash
// differs. Validation comes before the write, so a bad body leaves the home file as it was.
Task<Error> UpdateHome(const Database& db) {
  const std::string path = db.home();
  auto vehicle = resource::NewHTTPVehicle(constant::CurrentSettings()->geox_url.*(db.url), path, "", {}, kTimeout, 0);
  const common::utils::HashType previous =
      co_await common::runtime::RunBlocking([&path] { return HashOfFile(path); });
  common::utils::HashType hash;
  auto read = co_await vehicle->Read(context::Context::Background(), previous, hash);
  if (!read) co_return Error::Format("can't download {} database file: {}", db.name, read.error());
  // Tested before emptiness, so an unchanged answer that carries no body ends as success and not
  // as "no data".
  if (hash == previous) co_return Error();
  if (read->empty()) co_return Error::Format("can't download {} database file: no data", db.name);
  const std::string body(read->begin(), read->end());
  read->clear();
  Error invalid = co_await common::runtime::RunBlocking([&db, &body] { return db.validate(body); });
  if (invalid) co_return Error::Format("invalid {} database file: {}", db.name, invalid);
  Error save = co_await common::runtime::RunBlocking([&vehicle, &body] {
    return vehicle->Write(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  });
  db.refresh();
  if (save) co_return Error::Format("can't save {} database file: {}", db.name, save);
  co_return Error();
}

// The refreshes running beside each other and the first error among them. Each refresh holds it,
// so it outlives a wait that was cancelled.
struct Refreshes {
  explicit Refreshes(size_t n) : left(n) {}
  std::mutex mu;
  // Tasks still running. It starts at the number of tasks and is only changed under mu: with three
  // tasks it goes 3, 2, 1, 0, and the one that reaches 0 sets the event.
  size_t left;
  Error first;
  common::runtime::Event done;
};

// Awaits one update and records its end. A failed update still counts down, otherwise the waiter
// would never wake.
Task<void> RunRefresh(Task<Error> update, std::shared_ptr<Refreshes> refreshes) {
  Error err = co_await std::move(update);
  bool last = false;
  {
    std::lock_guard lock(refreshes->mu);
    // "First" is by time of finishing, not by start order; later errors are dropped.
    if (!refreshes->first && err) refreshes->first = std::move(err);
    last = --refreshes->left == 0;
  }
  if (last) refreshes->done.Set();
}

}  // namespace

void SetDownloader(geodata::DownloadFunc fn) {
  std::lock_guard lock(g_mu);
  // Downloads already past their copy of the old function go on with it.
  g_download = std::move(fn);
}

Task<Result<geodata::HttpResponse>> Download(std::string url) { return Download(std::move(url), kTimeout); }

Task<Result<geodata::HttpResponse>> Download(std::string url, std::chrono::seconds timeout) {
  geodata::DownloadFunc fn;
  {
    std::lock_guard lock(g_mu);
    // Copied under the lock and called after it is released: the call suspends, and a std::mutex
    // must not be held over a suspension that may resume on another thread.
    fn = g_download;
  }
  if (!fn) co_return Error::New("no downloader is installed");
  co_return co_await fn(std::move(url), timeout);
}

// The target is touched only by the final replace, so a failure before it leaves the old file
// whole and removes the temporary one. The temporary name is fixed per path, so two writers of the
// same path must not overlap.
Error WriteByRename(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".ferrox-tmp";
  int fd = os::OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return Error::Format("open {}: {}", path, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      // Saved first, since close and unlink may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error::Format("write {}: {}", path, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given at opening is cut by the umask and ignored for a file that already exists, so
  // it is set again on the descriptor.
  os::SetFileMode(fd, mode);
  // A failed close can report a late write error; the short circuit then skips the replace and
  // keeps the old file.
  if (::close(fd) != 0 || os::ReplaceFile(tmp, path) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Format("rename {}: {}", path, std::strerror(err));
  }
  return {};
}

Task<Error> UpdateMMDB() { return UpdateHome(kMMDB); }
Task<Error> UpdateASN() { return UpdateHome(kASN); }
Task<Error> UpdateGeoIp() { return UpdateHome(kGeoIP); }
Task<Error> UpdateGeoSite() { return UpdateHome(kGeoSite); }

Task<Error> UpdateGeoDatabases() {
  log::Infoln("[GEO] Start updating GEO database");
  // The exchange sets the flag and reads its old value in one step, so of two simultaneous callers
  // exactly one proceeds.
  if (g_updating.exchange(true, std::memory_order_acq_rel)) co_return Error::New("GEO database is updating, skip");
  // Declared after the test above, so a refused call does not clear the flag of the run in
  // progress; from here each way out clears it.
  struct ClearOnExit {
    ~ClearOnExit() { g_updating.store(false, std::memory_order_release); }
  } clear_on_exit;
  log::Infoln("[GEO] Updating GEO database");

  std::vector<Task<Error> (*)()> updates;
  // The two country sources exclude each other: geodata mode refreshes the GeoIP list, otherwise
  // the MMDB file.
  if (geodata::GeoIpInUse()) updates.push_back(constant::CurrentSettings()->geodata_mode ? UpdateGeoIp : UpdateMMDB);
  if (geodata::ASNInUse()) updates.push_back(UpdateASN);
  if (geodata::GeoSiteInUse()) updates.push_back(UpdateGeoSite);
  auto refreshes = std::make_shared<Refreshes>(updates.size());
  const auto ex = co_await asio::this_coro::executor;
  for (auto update : updates) {
    Task<Error> task = update();
    common::runtime::Spawn(ex, RunRefresh(std::move(task), refreshes), "geo update");
  }
  // With nothing in use no task exists to set the event, so waiting would never end.
  if (!updates.empty()) co_await refreshes->done.Wait();
  common::pool::ReleaseFreePages();  // the replaced lists and matchers are gone

  Error err;
  {
    std::lock_guard lock(refreshes->mu);
    err = refreshes->first;
  }
  if (err) {
    log::Errorln("[GEO] update GEO database error: {}", err);
    co_return err;
  }
  co_return Error();
}

Task<Error> UpdateMMDBWithPath(std::string path) { return UpdateWithPath(kMMDB, std::move(path)); }
Task<Error> UpdateASNWithPath(std::string path) { return UpdateWithPath(kASN, std::move(path)); }
Task<Error> UpdateGeoIpWithPath(std::string path) { return UpdateWithPath(kGeoIP, std::move(path)); }
Task<Error> UpdateGeoSiteWithPath(std::string path) { return UpdateWithPath(kGeoSite, std::move(path)); }

}  // namespace ferrox::component::updater
