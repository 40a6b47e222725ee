// External programs as test peers: started with their output captured, stopped (bounded) when
// the object goes; and free loopback ports for them to listen on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ferrox::test {

// A free loopback TCP port at the time of the call.
uint16_t FreePort();

// Whether `program` is on the PATH (a test of an optional peer skips without it).
bool HaveProgram(const std::string& program);

// An external program with its stdin held open and its stdout and stderr read through a pipe.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();  // stops the program
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits (bounded) for an output line starting with `prefix` and returns it; empty on timeout.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (bounded) until a TCP connect to 127.0.0.1:`port` succeeds.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& Output() const { return output_; }
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace ferrox::test
