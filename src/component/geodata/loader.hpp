// The loader contract: how the rest of the engine asks for one named list of a GeoIP or GeoSite
// file. File names are relative to the home directory. List names compare ignoring letter case;
// the first matching entry wins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "component/geodata/router/config.hpp"

namespace ferrox::component::geodata {

// Loaded lists are shared read-only: the caches above the loaders hand one list to many callers.
using CIDRList = std::shared_ptr<const std::vector<router::CIDR>>;
using DomainList = std::shared_ptr<const std::vector<router::Domain>>;

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // The `cidr` list of the GeoIP entry named `code`.
  virtual Result<CIDRList> LoadIPByPath(std::string_view filename, std::string_view code) = 0;
  virtual Result<CIDRList> LoadIPByBytes(std::string_view data, std::string_view code) = 0;
  // The `domain` list of the GeoSite entry named `list`.
  virtual Result<DomainList> LoadSiteByPath(std::string_view filename, std::string_view list) = 0;
  virtual Result<DomainList> LoadSiteByBytes(std::string_view data, std::string_view list) = 0;
};
using LoaderImplementationPtr = std::unique_ptr<LoaderImplementation>;

// The file name joined under the home directory and cleaned.
std::string ResolveGeoFile(std::string_view filename);
// The whole file; "open <path>: <why>" or "read <path>: <why>" on failure.
Result<std::string> ReadWholeFile(const std::string& path);
// Whether a list name equals `want` ignoring letter case (Unicode simple case folding).
bool SameListName(std::string_view name, std::string_view want);

}  // namespace ferrox::component::geodata
