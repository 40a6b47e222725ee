/*
 * Makes sure the geo files exist and are usable, and builds the domain and IP matchers that rules
 * ask for by name. Each Init function marks its file as in use, takes that file's async mutex and
 * runs a shared check that downloads a missing file, verifies it and replaces it when the
 * verification fails. For list files the verification is itself a matcher build, so it passes
 * through the same loaders and caches as a request from a rule. Matcher requests are keyed by
 * normalised name, and negation is applied after the cache. File reading, decoding and building go
 * to the blocking pool, while the tasks only wait.
 */
#include "component/geodata/geodata.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/file_calls.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "common/singleflight/singleflight.hpp"
#include "component/geodata/memconservative/memconservative.hpp"
#include "component/geodata/standard/standard.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/trie/unicode.hpp"
#include "constant/path.hpp"
#include "log/log.hpp"

namespace ferrox::component::geodata {
namespace {

using common::runtime::AsyncMutex;
using common::runtime::RunBlocking;
using common::singleflight::Group;

constexpr auto kDownloadTimeout = std::chrono::seconds(90);

struct Settings {
  std::mutex mu;
  DownloadFunc download;
};

// A function-local static is built on first use, so callers do not depend on the order in which
// other static objects are initialised.
Settings& settings() {
  static Settings s;
  return s;
}

std::atomic<bool> geoip_in_use{false};
std::atomic<bool> geosite_in_use{false};
std::atomic<bool> asn_in_use{false};

// The checks' state, each guarded by its initialisation's mutex.
struct InitState {
  AsyncMutex geosite_mu;
  bool geosite_verified = false;
  AsyncMutex geoip_mu;
  // One number instead of two flags: a successful check of one file forgets the other, so after
  // geodata_mode changes the newly chosen file is verified again.
  int geoip_state = 0;  // 0 nothing verified, 1 the GeoIP list, 2 the country database
  AsyncMutex asn_mu;
  bool asn_verified = false;
};

InitState& init_state() {
  static InitState s;
  return s;
}

// Lists are keyed by plain list name, site matchers by list plus attributes, IP matchers by
// lower-cased code. "google" and "google@ads" thus have separate matchers but share one loaded
// list.
struct Caches {
  Group<DomainList> site_lists{true};
  Group<router::DomainMatcherPtr> site_matchers{true};
  Group<router::IPMatcherPtr> ip_matchers{true};
};

Caches& caches() {
  static Caches c;
  return c;
}

// True only when the status query says the file is not there; other failures count as present.
bool Missing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::Format("remove {}: {}", path, Error::FromErrno(errno).Message());
  return {};
}

// Writes `data` next to `path` and renames it into place, so that a reader of `path` (a mapped
// database included) never sees a partly written file. `check`, when given, runs on the written
// temporary file first; its error leaves `path` untouched.
Error WriteByRename(const std::string& path, const std::string& data, const std::function<Error(const std::string&)>& check) {
  // The temporary file sits in the same directory as the target, which keeps the rename within one
  // filesystem, where it is atomic.
  std::string tmp = path + ".XXXXXX";
  const int fd = os::CreateTempFile(tmp, 0644);
  if (fd < 0) return Error::Format("open {}: {}", path, Error::FromErrno(errno).Message());
  Error err;
  for (size_t off = 0; off < data.size() && !err;) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted call wrote nothing and is repeated; a short write only advances `off`, and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = Error::Format("write {}: {}", tmp, Error::FromErrno(errno).Message());
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Closed before the check and the rename, because close can still report a failed write. An
  // earlier error is kept in preference to this one.
  if (::close(fd) != 0 && !err) err = Error::Format("close {}: {}", tmp, Error::FromErrno(errno).Message());
  if (!err && check) err = check(tmp);
  if (!err && os::ReplaceFile(tmp, path) != 0) {
    err = Error::Format("rename {}: {}", tmp, Error::FromErrno(errno).Message());
  }
  // Reached by a failed write, close, check or rename alike, so no temporary file stays behind.
  if (err) ::unlink(tmp.c_str());
  return err;
}

DownloadFunc Downloader() {
  // The function is copied out under the lock, so the mutex is not held while a download is
  // awaited and SetDownloader may replace it meanwhile.
  std::lock_guard lock(settings().mu);
  return settings().download;
}

// Downloads `url` into `path` (see WriteByRename for `check`).
Task<Error> DownloadToPath(std::string url, std::string path, std::function<Error(const std::string&)> check = {}) {
  DownloadFunc download = Downloader();
  if (!download) co_return Error::New("no geo data downloader is installed");
  auto resp = co_await download(url, kDownloadTimeout);
  if (!resp) co_return resp.error();
  if (resp->status < 200 || resp->status > 299) co_return Error::Format("unexpected HTTP status {}", resp->status);
  // Capturing by reference is sound here: path, resp and check live in this coroutine's frame,
  // which stays suspended until the blocking job is done.
  co_return co_await RunBlocking([&path, &resp, &check] { return WriteByRename(path, resp->body, check); });
}

// The second download's checks: the file must decode, or open as a database.
Error DecodesAsGeoSite(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return data.error();
  router::GeoSiteList list;
  return router::Decode(*data, &list);
}
Error DecodesAsGeoIP(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return data.error();
  router::GeoIPList list;
  return router::Decode(*data, &list);
}
Error OpensAsDatabase(const std::string& path) {
  return mmdb::Verify(path) ? Error{} : Error::New("not a MaxMind DB file");
}

// What one list file's check needs.
struct ListFile {
  std::string_view file;  // "GeoSite.dat" / "GeoIP.dat", for the texts
  std::string path;
  std::string url;
  std::string name;  // the current list file name, for Verify
  std::function<Error(const std::string&)> decodes;
};

// The shared body of the two list checks: download when missing, verify once, replace when the
// check fails. `verified` reads and sets the caller's state (a fresh download clears it).
Task<Error> CheckListFile(ListFile f, bool* verified) {
  // A file that was verified earlier can vanish while the process runs, so presence is tested on
  // every call and a fresh download has to be verified again.
  if (Missing(f.path)) {
    log::Infoln("Can't find {}, start download", f.file);
    if (Error err = co_await DownloadToPath(f.url, f.path)) co_return Error::Format("can't download {}: {}", f.file, err);
    log::Infoln("Download {} finish", f.file);
    *verified = false;
  }
  if (!*verified) {
    // Verify builds the "CN" matcher from the file through the ordinary caches and does not take
    // the Init mutex the caller holds, so it cannot deadlock on it.
    if (Error err = co_await Verify(f.name)) {
      log::Warnln("{} invalid, remove and download: {}", f.file, err);
      if (Error rm = RemoveFile(f.path)) co_return Error::Format("can't remove invalid {}: {}", f.file, rm);
      // The old file is already gone here. If this download fails, `verified` stays false and the
      // next call starts over with the missing-file branch. On success only decoding has been
      // checked; Verify is not run a second time.
      if (Error dl = co_await DownloadToPath(f.url, f.path, f.decodes)) {
        co_return Error::Format("can't download {}: {}", f.file, dl);
      }
    }
    *verified = true;
  }
  co_return Error{};
}

// The shared body of the two database checks.
Task<Error> CheckDatabase(std::string_view what, std::string_view found_as, std::string path, std::string url,
                          bool verified, bool log_finish, const std::function<void()>& reload) {
  // `verified` is a copy, so the caller records success itself once no error comes back. `reload`
  // is a reference to a temporary in the caller's co_await expression, which lives until this task
  // has finished.
  if (Missing(path)) {
    log::Infoln("Can't find {}, start download", found_as);
    if (Error err = co_await DownloadToPath(url, path)) co_return Error::Format("can't download {}: {}", found_as, err);
    if (log_finish) log::Infoln("Download {} finish", found_as);
    reload();
    verified = false;
  }
  // Applies to a file found on disk and not yet verified, and also to the one just downloaded,
  // since the first download lands without a check.
  if (!verified && !mmdb::Verify(path)) {
    log::Warnln("{} invalid, remove and download", what);
    if (Error rm = RemoveFile(path)) co_return Error::Format("can't remove invalid {}: {}", what, rm);
    // OpensAsDatabase runs on the temporary file, so a body that is no database never reaches
    // `path` and `reload` is not called for it.
    if (Error dl = co_await DownloadToPath(url, path, OpensAsDatabase)) co_return Error::Format("can't download {}: {}", what, dl);
    reload();
  }
  co_return Error{};
}

struct ParsedSiteCode {
  bool negate = false;
  std::string lower;  // the code without "!", lower-cased
  std::string list;
  std::vector<std::string> attrs;
  std::string matcher_name;
};

// "!Google@Ads@CN" gives negate, list "google", attributes "ads" and "cn", and matcher name
// "google@ads,cn". The negation is left out of the matcher name so that both forms share one
// cached matcher.
Result<ParsedSiteCode> ParseSiteCode(std::string_view code) {
  static const Error kEmpty = Error::Sentinel("country code could not be empty");
  ParsedSiteCode p;
  if (code.empty()) return kEmpty;
  if (code.front() == '!') {
    p.negate = true;
    code.remove_prefix(1);
    if (code.empty()) return kEmpty;
  }
  p.lower = trie::detail::ToLower(code);
  // A view into p.lower, which must not change while the pieces are being cut from it.
  std::string_view rest = p.lower;
  const size_t at = rest.find('@');
  p.list = std::string(trie::detail::TrimSpace(rest.substr(0, at)));
  // Each round drops everything up to the next "@" and takes the text before the following one.
  // Empty attributes are skipped, so "google@" ends with none and has the matcher name "google".
  while (at != std::string_view::npos && !rest.empty()) {
    rest = rest.substr(rest.find('@') + 1);
    const size_t next = rest.find('@');
    std::string attr = trie::detail::ToLower(trie::detail::TrimSpace(rest.substr(0, next)));
    if (!attr.empty()) p.attrs.push_back(std::move(attr));
    if (next == std::string_view::npos) break;
  }
  // Catches input such as "@ads", where nothing but blanks stands before the first "@".
  if (p.list.empty()) return Error::Format("empty listname in rule: {}", p.lower);
  p.matcher_name = p.list;
  for (size_t i = 0; i < p.attrs.size(); ++i) p.matcher_name += (i == 0 ? "@" : ",") + p.attrs[i];
  return p;
}

// Entries that carry, for every requested attribute, an attribute of that name (any case).
std::vector<router::Domain> FilterByAttributes(const std::vector<router::Domain>& list, const std::vector<std::string>& attrs) {
  std::vector<router::Domain> out;
  for (const router::Domain& d : list) {
    bool all = true;
    for (const std::string& want : attrs) {
      // With "ads" and "cn" wanted, an entry carrying only "ads" fails on the second name and is
      // left out.
      bool has = false;
      for (const auto& a : d.attribute) has = has || SameListName(a.key, want);
      all = all && has;
    }
    if (all) out.push_back(d);
  }
  return out;
}

// Runs a cache lookup; a failed build that no other request joined is forgotten so that the next
// request builds again.
template <typename V, typename F>
Task<common::singleflight::Result<V>> CachedDo(Group<V>& group, std::string key, F build) {
  auto r = co_await group.Do(key, std::move(build));
  // Otherwise a failure, for instance from a file that was still damaged, would go on being
  // returned after the file had been replaced.
  if (r.Err && !r.Shared) group.Forget(key);
  co_return r;
}

// Lambdas handed to coroutines here capture by reference only: the awaiting frame outlives them,
// and g++ 12 has copied closures with non-trivial captures into coroutine frames bytewise (a
// string captured by value was freed twice).
Task<Result<DomainList>> LoadSiteList(std::string list) {
  auto r = co_await CachedDo(caches().site_lists, list, [&list]() -> Task<Result<DomainList>> {
    // The loader name is read when the build starts and stays in this frame for the blocking job.
    // A list already cached is not reloaded when the setting changes; that takes
    // ClearGeoSiteCache.
    const std::string name = constant::CurrentSettings()->geodata_loader;
    co_return co_await RunBlocking([&list, &name]() -> Result<DomainList> {
      Loader loader = TRY(GetGeoDataLoader(name));
      return loader.LoadGeoSite(list);
    });
  });
  if (r.Err) co_return r.Err;
  co_return r.Val;
}

}  // namespace

std::string NormalLoaderName(std::string_view name) {
  return name == "memc" ? "memconservative" : std::string(name);
}
std::string NormalSiteMatcherName(std::string_view name) {
  return (name == "mph" || name == "hybrid") ? "mph" : "succinct";
}

bool GeoIpInUse() { return geoip_in_use.load(std::memory_order_acquire); }
bool GeoSiteInUse() { return geosite_in_use.load(std::memory_order_acquire); }
bool ASNInUse() { return asn_in_use.load(std::memory_order_acquire); }
void ClearInUse() {
  geoip_in_use.store(false, std::memory_order_release);
  geosite_in_use.store(false, std::memory_order_release);
  asn_in_use.store(false, std::memory_order_release);
}

void SetDownloader(DownloadFunc fn) {
  std::lock_guard lock(settings().mu);
  settings().download = std::move(fn);
}

Result<DomainList> Loader::LoadGeoSite(std::string_view list) {
  // The file name is looked up on each call, so a loader follows a change of the current list
  // file.
  return impl_->LoadSiteByPath(constant::GeoSiteName(), list);
}

Result<CIDRList> Loader::LoadGeoIP(std::string_view code) { return impl_->LoadIPByPath(constant::GeoIPName(), code); }

Result<Loader> GetGeoDataLoader(std::string_view name) {
  // Expects names as NormalLoaderName returns them; the short form "memc" is not accepted here.
  if (name == "standard") return Loader(std::make_unique<standard::StandardLoader>());
  if (name == "memconservative") return Loader(std::make_unique<memconservative::MemConservativeLoader>());
  return Error::Format("unable to locate GeoData loader {}", name);
}

Task<Error> InitGeoSite() {
  // Set before anything is awaited, so the file counts as in use even when the check or its
  // download fails.
  geosite_in_use.store(true, std::memory_order_release);
  InitState& s = init_state();
  // Held through download and verification: a second caller waits here, then finds the file
  // verified and does not download it again.
  auto guard = co_await s.geosite_mu.ScopedLock();
  ListFile f{"GeoSite.dat", constant::path().GeoSite(), constant::CurrentSettings()->geox_url.GeoSite, constant::GeoSiteName(), DecodesAsGeoSite};
  co_return co_await CheckListFile(std::move(f), &s.geosite_verified);
}

Task<Error> InitGeoIP() {
  geoip_in_use.store(true, std::memory_order_release);
  InitState& s = init_state();
  auto guard = co_await s.geoip_mu.ScopedLock();
  if (constant::CurrentSettings()->geodata_mode) {
    ListFile f{"GeoIP.dat", constant::path().GeoIP(), constant::CurrentSettings()->geox_url.GeoIp, constant::GeoIPName(), DecodesAsGeoIP};
    // State 2 speaks for the country database, not for this list, so it counts as unverified here.
    bool verified = s.geoip_state == 1;
    Error err = co_await CheckListFile(std::move(f), &verified);
    if (!err) {
      // Replaces a possible 2, so the database is verified anew if the mode changes back.
      s.geoip_state = 1;
    } else if (!verified) {
      s.geoip_state = 0;  // a fresh download is not verified yet
    }
    co_return err;
  }
  Error err = co_await CheckDatabase("MMDB", "MMDB", constant::path().MMDB(), constant::CurrentSettings()->geox_url.Mmdb, s.geoip_state == 2,
                                     false, mmdb::ReloadIP);
  // Set only on success; after an error the state keeps its value, and a file that is missing by
  // then is downloaded and verified on the next call whatever the state says.
  if (!err) s.geoip_state = 2;
  co_return err;
}

Task<Error> InitASN() {
  asn_in_use.store(true, std::memory_order_release);
  InitState& s = init_state();
  auto guard = co_await s.asn_mu.ScopedLock();
  Error err = co_await CheckDatabase("ASN", "ASN.mmdb", constant::path().ASN(), constant::CurrentSettings()->geox_url.ASN, s.asn_verified, true,
                                     mmdb::ReloadASN);
  if (!err) s.asn_verified = true;
  co_return err;
}

Task<Error> Verify(std::string name) {
  // The code is lower-cased on the way, so a successful check leaves the "cn" matcher in the cache
  // for later rules to use.
  if (name == constant::GeoSiteName()) co_return (co_await LoadGeoSiteMatcher("CN")).error();
  if (name == constant::GeoIPName()) co_return (co_await LoadGeoIPMatcher("CN")).error();
  co_return Error::New("not support name");
}

Task<Result<router::DomainMatcherPtr>> LoadGeoSiteMatcher(std::string code) {
  auto parsed = ParseSiteCode(code);
  if (!parsed) co_return parsed.error();
  // Kept in this frame for the whole build, because both nested lambdas refer to it.
  const ParsedSiteCode p = std::move(*parsed);
  // The key holds neither the matcher kind nor the loader, so a name already built keeps its
  // matcher after those settings change, until ClearGeoSiteCache.
  auto r = co_await CachedDo(caches().site_matchers, p.matcher_name, [&p]() -> Task<Result<router::DomainMatcherPtr>> {
    log::Infoln("Load GeoSite rule: {}", p.matcher_name);
    auto list = co_await LoadSiteList(p.list);
    if (!list) co_return list.error();
    // Read before entering the blocking pool and captured by value, so one build uses one setting
    // throughout.
    const bool mph = constant::CurrentSettings()->geosite_matcher == "mph";
    co_return co_await RunBlocking([&p, &list, mph]() -> Result<router::DomainMatcherPtr> {
      // Points at the shared list when no attributes are asked for, which avoids copying every
      // entry; the list itself is not modified.
      const std::vector<router::Domain>* domains = list->get();
      std::vector<router::Domain> filtered;
      if (!p.attrs.empty()) {
        filtered = FilterByAttributes(**list, p.attrs);
        if (filtered.empty()) log::Warnln("attribute match no rule: geosite: {}", p.lower);
        // An empty selection only earns a warning: the matcher is still built, from no entries.
        // `filtered` is declared outside this block so that it outlives the pointer's use.
        domains = &filtered;
      } else if (p.lower.find('@') != std::string::npos) {
        log::Warnln("empty attribute list: {}", p.lower);
      }
      return mph ? router::NewMphMatcherGroup(*domains) : router::NewSuccinctMatcherGroup(*domains);
    });
  });
  if (r.Err) co_return r.Err;
  // The negation wraps the shared matcher at return, so "cn" and "!cn" cost a single build.
  co_return p.negate ? router::NewNotDomainMatcher(r.Val) : r.Val;
}

Task<Result<router::IPMatcherPtr>> LoadGeoIPMatcher(std::string code) {
  if (code.empty()) co_return Error::New("country code could not be empty");
  const bool negate = code.front() == '!';
  // For "!CN" the key becomes "cn", the same one that plain "cn" uses.
  const std::string lower = trie::detail::ToLower(negate ? std::string_view(code).substr(1) : std::string_view(code));
  auto r = co_await caches().ip_matchers.Do(lower, [&lower]() -> Task<Result<router::IPMatcherPtr>> {
    log::Infoln("Load GeoIP rule: {}", lower);
    const std::string name = constant::CurrentSettings()->geodata_loader;
    co_return co_await RunBlocking([&lower, &name]() -> Result<router::IPMatcherPtr> {
      Loader loader = TRY(GetGeoDataLoader(name));
      CIDRList list = TRY(loader.LoadGeoIP(lower));
      return router::NewGeoIPMatcher(*list);
    });
  });
  // The same forgetting as in CachedDo, spelled out here so that the failure is also logged with
  // the code's name.
  if (r.Err && !r.Shared) {
    caches().ip_matchers.Forget(lower);
    log::Warnln("Load GeoIP rule: {}", lower);
  }
  if (r.Err) co_return r.Err;
  co_return negate ? router::NewNotIPMatcher(r.Val) : r.Val;
}

void ClearGeoSiteCache() {
  // Both caches have to be emptied: with only the matchers gone, the next build would take its
  // entries from the list loaded out of the old file.
  caches().site_lists.Reset();
  caches().site_matchers.Reset();
}

void ClearGeoIPCache() { caches().ip_matchers.Reset(); }

}  // namespace ferrox::component::geodata
