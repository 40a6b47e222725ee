// The running program as the system names it, and the start of its successor: what a restart
// needs of the system (own_program.cpp, own_program_windows.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace ferrox::hub::route {

// This process's command line: the program name, then its arguments.
std::vector<std::string> OwnCommandLine();
// The path of the running program, or kCheckedCopy (process.hpp) for a checked copy.
Result<std::string> OwnExecutable();
// Starts `exe` with `args` after the program name, the standard streams shared with it; 0, else
// the errno value of the failure.
int StartProgram(const std::string& exe, const std::vector<std::string>& args);

}  // namespace ferrox::hub::route
