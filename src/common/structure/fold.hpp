// Key comparison ignoring letter case, as configuration keys and file names are matched.
#pragma once

#include <string_view>

namespace ferrox::common::structure {

// True when the texts are equal under Unicode simple case folding; invalid UTF-8 bytes compare
// as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ferrox::common::structure
