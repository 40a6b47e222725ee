// The text of an operating-system error as the helper reports it.
#pragma once

#include <string>

namespace ferrox::helper::service::hub {

// The system's message for `err` (an errno value on Linux, a Win32 error on Windows) without its
// line end, then " (os error ", the code and ")". Each system has its own form (os_error.cpp,
// os_error_windows.cpp).
std::string OsErrorText(int err);

}  // namespace ferrox::helper::service::hub
