// Helpers shared by the share-link readers of this package.
#pragma once

#include <string>
#include <string_view>

#include "adapter/convert/converter.hpp"
#include "common/url/url.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::adapter::convert::detail {

// Sets `key` in `m`, replacing an earlier value of the same key.
void Put(yaml::Map& m, std::string_view key, yaml::Value v);
// Every piece between the separators, empty ones included.
yaml::List SplitList(std::string_view s, char sep);
// A whole decimal integer with an optional sign; the parser's error text otherwise.
Result<int64_t> Atoi(std::string_view s);

// The readers of the two schemes that carry transport settings; each appends to `out` or drops
// the line.
void ConvertVmess(NameRegistry& names, std::string_view line, std::string_view rest, std::vector<yaml::Value>& out);
void ConvertVless(NameRegistry& names, std::string_view line, std::vector<yaml::Value>& out);

}  // namespace ferrox::adapter::convert::detail
