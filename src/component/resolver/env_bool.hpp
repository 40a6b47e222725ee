// Boolean switches read from the environment.
#pragma once

#include <cstdlib>
#include <string_view>

namespace ferrox::component::resolver {

// "1", "t", "T", "TRUE", "true" and "True" are true; every other text, and an unset variable, is
// false.
inline bool ParseBoolText(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

inline bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && ParseBoolText(v);
}

}  // namespace ferrox::component::resolver
