// The JSON body of a start request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::helper::service::hub {

struct StartParams {
  std::string path;  // the program file to check and start
  std::string arg;   // its one command-line argument
  std::optional<std::string> home_dir;  // SAFE_PATHS for the program; absent and null mean none
};

// Reads an object (members in any order, unknown ones ignored, a repeated one refused) or an
// array of exactly three elements in the order path, arg, home_dir. The error's text names the
// first problem and where it is: "missing field `arg` at line 1 column 14".
Result<StartParams> DecodeStartParams(std::string_view body);

}  // namespace ferrox::helper::service::hub
