// The one engine process the helper started: its start, its end, and nothing in between.
#pragma once

#include <optional>
#include <string>

#include "helper/service/hub/program_file.hpp"

namespace ferrox::helper::service::hub {

// Ends any engine started before, then starts `program` (the sealed copy of the bytes that passed
// the digest check) with `path` as its name and `arg` as its only argument; SAFE_PATHS is set to `home_dir`
// when given. Returns the empty text on success, otherwise the failure's description (also added to
// the log ring). Blocks the calling thread; concurrent calls keep at most one engine alive.
std::string startEngine(const ProgramFile& program, const std::string& path, const std::string& arg,
                        const std::optional<std::string>& home_dir);

// Ends the engine started before, if any, and returns once it has ended. Returns the empty text.
std::string stopEngine();

}  // namespace ferrox::helper::service::hub
