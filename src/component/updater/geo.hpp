// Fetching the geo databases (country and ASN databases, GeoIP and GeoSite lists) from the
// configured addresses: each download is checked to be a usable database before it replaces
// anything, lands by rename, and makes the readers pick it up.
#pragma once

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/geodata/geodata.hpp"

namespace ferrox::component::updater {

// The plain download every updater uses (one GET, 90 s, whatever the status). The engine installs
// its internal HTTP client; tests install fakes.
void SetDownloader(geodata::DownloadFunc fn);
// One GET of `url`: the response or the transport's error.
Task<Result<geodata::HttpResponse>> Download(std::string url);
// The same within `timeout` (the engine updater's version check is shorter than a download).
Task<Result<geodata::HttpResponse>> Download(std::string url, std::chrono::seconds timeout);

// Refresh one database in its home file when the download differs from it (an unchanged body or a
// 304 to the stored entity tag writes nothing); the readers pick a new file up.
Task<Error> UpdateMMDB();
Task<Error> UpdateASN();
Task<Error> UpdateGeoIp();
Task<Error> UpdateGeoSite();

// Refreshes every database a rule has put in use, in parallel; the first error wins. A call while
// one runs fails with "GEO database is updating, skip".
Task<Error> UpdateGeoDatabases();

// Fetch one database unconditionally and write it to `path` (whose folder must exist).
Task<Error> UpdateMMDBWithPath(std::string path);
Task<Error> UpdateASNWithPath(std::string path);
Task<Error> UpdateGeoIpWithPath(std::string path);
Task<Error> UpdateGeoSiteWithPath(std::string path);

// Writes `data` to `path` through a temporary file in the same folder and a rename, so readers that
// map the file never see it change under them.
Error WriteByRename(const std::string& path, std::string_view data, unsigned mode);

}  // namespace ferrox::component::updater
