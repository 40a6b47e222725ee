// An open file of the system, as the helper passes it between its pieces: a descriptor on Linux,
// the value of a HANDLE on Windows.
#pragma once

#include <cstdint>

namespace ferrox::helper::service::hub {

using FileHandle = intptr_t;
// No file: -1 is neither a descriptor nor a HANDLE a file can have (it is INVALID_HANDLE_VALUE).
inline constexpr FileHandle kNoFile = -1;

}  // namespace ferrox::helper::service::hub
