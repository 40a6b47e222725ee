// Stable texts for the system errors the engine reports, the same on every system: the C
// library's own texts differ between systems (one has no text for a refused connection), and
// users, logs and tests read these.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferrox {

// The text for an errno value ("connection refused"), or empty when the table has none.
std::string_view StableErrnoText(int err);

// The errno value that a Windows system error code (a Win32 error or a Windows sockets error)
// stands for, or 0 when it has none here.
int ErrnoOfWindowsCode(uint32_t code);

}  // namespace ferrox
