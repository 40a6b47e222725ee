// The engine's front door to the geo data: the geo settings a configuration applies, the presence
// and validity checks that run before the first rule needing a file is built (downloading a
// missing file, replacing one that fails its check), the loader registry, and the caches of
// domain and IP matchers for the list names written in rules ("cn", "!cn", "google@ads").
//
// Loading and matcher building are disk and CPU work: they run on the blocking pool while the
// requesting task waits. Concurrent requests for one name share one build.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/task.hpp"
#include "constant/settings.hpp"
#include "component/geodata/loader.hpp"
#include "component/geodata/router/condition.hpp"

namespace ferrox::component::geodata {

// ---- Settings (the geo fields of the general settings, constant/settings.hpp) ----

// The names of a configuration as the settings keep them: "memc" becomes "memconservative", any
// other loader name stays as given; "mph" and "hybrid" become "mph", anything else "succinct".
std::string NormalLoaderName(std::string_view name);
std::string NormalSiteMatcherName(std::string_view name);

using GeoXUrl = constant::GeoXUrl;

// Set the first time the matching initialisation runs, never cleared: the updater refreshes only
// the files in use.
bool GeoIpInUse();
bool GeoSiteInUse();
bool ASNInUse();
// Forgets the three marks (tests start from a process that used no file).
void ClearInUse();

// ---- Downloads ----

struct HttpResponse {
  int status = 0;
  std::string body;
};
// One GET of `url`, body included, within `timeout`. The engine installs its internal HTTP client
// here; tests install fakes. Called from a task; must not block the thread.
using DownloadFunc = std::function<Task<Result<HttpResponse>>(std::string url, std::chrono::seconds timeout)>;
void SetDownloader(DownloadFunc fn);

// ---- Loaders ----

// A loader of the registry plus the two operations that read the current list files.
class Loader {
 public:
  explicit Loader(LoaderImplementationPtr impl) : impl_(std::move(impl)) {}
  LoaderImplementation& Impl() { return *impl_; }
  // LoadSiteByPath / LoadIPByPath with the current GeoSite / GeoIP list file name.
  Result<DomainList> LoadGeoSite(std::string_view list);
  Result<CIDRList> LoadGeoIP(std::string_view code);

 private:
  LoaderImplementationPtr impl_;
};

// "standard" or "memconservative" (a new loader with empty caches on every call); any other name
// fails with "unable to locate GeoData loader <name>".
Result<Loader> GetGeoDataLoader(std::string_view name);

// ---- Presence checks ----

// Each makes sure its file exists (downloading it when missing) and, once per process, that it
// is usable; a file that fails the check is removed and downloaded again. The second download is
// checked only for decoding (list files) or opening (databases) before it replaces anything.
// Every download requires a 2xx status and lands by rename from a temporary file.
Task<Error> InitGeoSite();
Task<Error> InitGeoIP();
Task<Error> InitASN();

// The check of a list file by its name: the "cn" matcher must build. Other names fail with
// "not support name".
Task<Error> Verify(std::string name);

// ---- Matchers ----

// "name", "!name" (negated), "name@attr1@attr2" (entries carrying every attribute). Errors:
// "country code could not be empty", "empty listname in rule: <code>", and the loader's or
// builder's error.
Task<Result<router::DomainMatcherPtr>> LoadGeoSiteMatcher(std::string code);
// "code" or "!code" (negated).
Task<Result<router::IPMatcherPtr>> LoadGeoIPMatcher(std::string code);

// Empty the caches (matchers already handed out stay valid).
void ClearGeoSiteCache();
void ClearGeoIPCache();

}  // namespace ferrox::component::geodata
