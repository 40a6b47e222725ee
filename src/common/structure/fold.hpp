// Key comparison ignoring letter case, as configuration keys and file names are matched.
#pragma once

#include <string_view>

namespace ferrox::common::structure {

// True when the texts are equal under simple case folding (Latin, Latin-1, Latin Extended-A,
// Greek and Cyrillic letters; other code points compare as they are).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ferrox::common::structure
