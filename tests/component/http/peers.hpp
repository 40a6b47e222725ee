// Running external clients for the HTTP layer's tests (curl, kdig, scripts) to their end, bounded
// in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/peer_process.hpp"

namespace ferrox::testing::http {

struct CommandResult {
  int status = -1;  // exit status; -1 when killed at the limit or by a signal
  std::string out;
};

// Runs `argv` with stdout captured (stderr follows it), killed after `limit`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// Ports for background servers come from the shared peer support.
using test::FreePort;
using test::WaitForPort;

}  // namespace ferrox::testing::http
