// Boolean switches read from the environment.
#pragma once

#include <cstdlib>

#include "base/text.hpp"

namespace ferrox::component::resolver {

// True when the variable is set to a true word (IsTrueWord); unset or anything else is false.
inline bool EnvBool(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && IsTrueWord(v);
}

}  // namespace ferrox::component::resolver
