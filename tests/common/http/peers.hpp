// External peers for the HTTP layer's tests: curl runs to its end, nginx runs in the background on
// a loopback port, both bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrox::testing::http {

struct CommandResult {
  int status = -1;  // exit status; -1 when killed at the limit or by a signal
  std::string out;
};

// Runs `argv` with stdout captured (stderr follows it), killed after `limit`.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A loopback TCP port free at the time of the call.
uint16_t FreePort();
// Waits (bounded) until 127.0.0.1:`port` accepts connections.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A program running in the background until the object goes (SIGTERM, then SIGKILL).
class Background {
 public:
  explicit Background(const std::vector<std::string>& argv);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace ferrox::testing::http
