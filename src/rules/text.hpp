// Splitting of rule payloads.
#pragma once

#include <string_view>
#include <vector>

namespace ferrox::rules {

// Every piece between separators, empty pieces included ("a//b" gives three).
std::vector<std::string_view> SplitAll(std::string_view text, char sep);

}  // namespace ferrox::rules
