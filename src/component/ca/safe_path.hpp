// The one place where configured certificate and key paths meet the home directory's path rules.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::component::ca {

// `path` resolved under the home directory, or the not-safe-path error when it lies outside the
// home directory and the allowed directories.
Result<std::string> ResolveSafePath(std::string_view path);

}  // namespace ferrox::component::ca
