// The memory-conservative loader: finds the wanted entry with the byte walk (decode.hpp), decodes
// only that entry and keeps it in a cache of its own for the loader's life. Files the walk cannot
// follow are decoded whole, after a warning. After every load it hands freed memory back to the
// system, since keeping the peak low is the point of this loader.
//
// Not synchronised: one loader object serves one task at a time (the geo loading front door
// makes a fresh loader for every load).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "component/geodata/loader.hpp"

namespace ferrox::component::geodata::memconservative {

class MemConservativeLoader final : public LoaderImplementation {
 public:
  Result<CIDRList> LoadIPByPath(std::string_view filename, std::string_view code) override;
  Result<CIDRList> LoadIPByBytes(std::string_view data, std::string_view code) override;
  Result<DomainList> LoadSiteByPath(std::string_view filename, std::string_view list) override;
  Result<DomainList> LoadSiteByBytes(std::string_view data, std::string_view list) override;

 private:
  // Keyed by "<path>:<code>", lower-cased.
  std::unordered_map<std::string, std::shared_ptr<const router::GeoIP>> geoip_cache_;
  std::unordered_map<std::string, std::shared_ptr<const router::GeoSite>> geosite_cache_;
};

}  // namespace ferrox::component::geodata::memconservative
