/*
 * Loads one named IP or site list out of a geo data file. The path variants read the file into
 * memory and hand the bytes to the matching bytes variants, and both of those go through Pick,
 * which decodes every entry before it searches by name. A read or decode error is passed up, while
 * a missing name gives a "not found" error.
 */
#include "component/geodata/standard/standard.hpp"


namespace ferrox::component::geodata::standard {

Result<std::string> ReadGeoFile(std::string_view filename) {
  auto data = ReadWholeFile(ResolveGeoFile(filename));
  if (!data) return Error::Format("failed to open file: {}, base error: {}", filename, data.error().Message());
  return data;
}

namespace {

// Decodes a whole list file and takes the `field` list of the first entry named `name`.
template <typename List, typename Item, typename Entry>
Result<std::shared_ptr<const std::vector<Item>>> Pick(std::string_view data, std::string_view name,
                                                      std::vector<Item> Entry::*field, std::string_view not_found) {
  List list;
  // Decoding comes before the search, so damage anywhere in the data fails the call even if the
  // wanted entry is intact.
  if (Error err = router::Decode(data, &list)) return err;
  for (Entry& entry : list.entry) {
    // The decoded list is local and about to be dropped, so the vector is moved out, not copied.
    if (SameListName(entry.country_code, name)) return std::make_shared<const std::vector<Item>>(std::move(entry.*field));
  }
  return Error::Format("{} {} not found", not_found, name);
}

}  // namespace

Result<CIDRList> StandardLoader::LoadIPByPath(std::string_view filename, std::string_view code) {
  std::string data = TRY(ReadGeoFile(filename));
  return LoadIPByBytes(data, code);
}

Result<CIDRList> StandardLoader::LoadIPByBytes(std::string_view data, std::string_view code) {
  return Pick<router::GeoIPList>(data, code, &router::GeoIP::cidr, "country");
}

Result<DomainList> StandardLoader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  std::string data = TRY(ReadGeoFile(filename));
  return LoadSiteByBytes(data, list);
}

Result<DomainList> StandardLoader::LoadSiteByBytes(std::string_view data, std::string_view list) {
  return Pick<router::GeoSiteList>(data, list, &router::GeoSite::domain, "list");
}

}  // namespace ferrox::component::geodata::standard
