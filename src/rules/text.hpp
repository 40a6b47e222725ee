// Small text helpers of the rule parser and the rule constructors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrox::rules {

// Every piece between separators, empty pieces included ("a//b" gives three).
std::vector<std::string_view> SplitAll(std::string_view text, char sep);
// Without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
// ASCII letters upper-cased, other bytes kept (keywords and the payloads it applies to are ASCII
// words).
std::string ToUpperASCII(std::string_view text);

}  // namespace ferrox::rules
