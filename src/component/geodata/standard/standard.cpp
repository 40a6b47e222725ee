#include "component/geodata/standard/standard.hpp"

#include "component/ca/keypair.hpp"

namespace ferrox::component::geodata::standard {

Result<std::string> ReadGeoFile(std::string_view filename) {
  auto data = ca::ReadFileText(ResolveGeoFile(filename));
  if (!data) return Error::Format("failed to open file: {}, base error: {}", filename, data.error().Message());
  return data;
}

Result<CIDRList> StandardLoader::LoadIPByPath(std::string_view filename, std::string_view code) {
  std::string data = TRY(ReadGeoFile(filename));
  return LoadIPByBytes(data, code);
}

Result<CIDRList> StandardLoader::LoadIPByBytes(std::string_view data, std::string_view code) {
  router::GeoIPList list;
  if (Error err = router::Decode(data, &list)) return err;
  for (router::GeoIP& entry : list.entry) {
    if (SameListName(entry.country_code, code)) return std::make_shared<const std::vector<router::CIDR>>(std::move(entry.cidr));
  }
  return Error::Format("country {} not found", code);
}

Result<DomainList> StandardLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  std::string data = TRY(ReadGeoFile(filename));
  return LoadSiteByBytes(data, list);
}

Result<DomainList> StandardLoader::LoadSiteByBytes(std::string_view data, std::string_view list) {
  router::GeoSiteList sites;
  if (Error err = router::Decode(data, &sites)) return err;
  for (router::GeoSite& entry : sites.entry) {
    if (SameListName(entry.country_code, list)) return std::make_shared<const std::vector<router::Domain>>(std::move(entry.domain));
  }
  return Error::Format("list {} not found", list);
}

}  // namespace ferrox::component::geodata::standard
