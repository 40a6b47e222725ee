// The text of an operating-system error as the helper reports it.
#pragma once

#include <cstring>
#include <string>

#include <fmt/format.h>

namespace ferrox::helper::service::hub {

// The system's message for `err`, then " (os error ", the code and ")".
inline std::string OsErrorText(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ferrox::helper::service::hub
