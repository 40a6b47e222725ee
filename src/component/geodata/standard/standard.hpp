// The standard loader: reads and decodes the whole file, then picks the list. Keeps nothing
// between calls; safe from any number of tasks at once.
#pragma once

#include "component/geodata/loader.hpp"

namespace ferrox::component::geodata::standard {

class StandardLoader final : public LoaderImplementation {
 public:
  Result<CIDRList> LoadIPByPath(std::string_view filename, std::string_view code) override;
  Result<CIDRList> LoadIPByBytes(std::string_view data, std::string_view code) override;
  Result<DomainList> LoadSiteByPath(std::string_view filename, std::string_view list) override;
  Result<DomainList> LoadSiteByBytes(std::string_view data, std::string_view list) override;
};

// The whole file under the home directory; "failed to open file: <filename>, base error: <why>".
Result<std::string> ReadGeoFile(std::string_view filename);

}  // namespace ferrox::component::geodata::standard
