// The engine's version text: the tail of the default user agent and what the engine reports as its
// version.
#pragma once

#include <string_view>

namespace ferrox::constant {

inline constexpr std::string_view kVersion = "1.10.0";

}  // namespace ferrox::constant
