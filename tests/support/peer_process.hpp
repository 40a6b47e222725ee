// External programs as test peers: started with their output captured, stopped (bounded) when
// the object goes; free loopback ports for them to listen on; and the rule for a peer that is
// missing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ferrox::test {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the kernel chose,
// stored in `port`; -1 on failure.
int BindLoopback(int type, uint16_t& port);
// A loopback port free for TCP and UDP at the time of the call.
uint16_t FreePort();
// Waits (bounded) until a TCP connect to 127.0.0.1:`port` succeeds.
bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A shell command's exit status (-1 when a signal ended it) and what it wrote to standard output.
struct ShellResult {
  int status = -1;
  std::string out;
};
// Runs `cmd` with /bin/sh to its end. The command bounds its own time (curl --max-time, dig
// +time, timeout 20 …).
ShellResult Shell(const std::string& cmd);

// Whether `program` is on the PATH.
bool HaveProgram(const std::string& program);

// Whether a missing peer fails the test instead of skipping it: FERROX_REQUIRE_PEERS set to
// anything but "" or "0". CI sets it, so that a lost install step cannot turn peer tests green; a
// developer without a peer installed still gets a skip.
bool PeersRequired();

// Ends the test (from the test body or SetUp) when `ok` is false: a failure naming `what` where
// peers are required, a skip otherwise.
#define FERROX_REQUIRE_PEER(ok, what)                                          \
  do {                                                                         \
    if (!(ok)) {                                                               \
      if (::ferrox::test::PeersRequired()) FAIL() << "missing peer: " << what; \
      GTEST_SKIP() << "missing peer: " << what;                                \
    }                                                                          \
  } while (0)

// FERROX_REQUIRE_PEER for a program that must be on the PATH.
#define FERROX_REQUIRE_PROGRAM(program) \
  FERROX_REQUIRE_PEER(::ferrox::test::HaveProgram(program), "program " << (program) << " is not on the PATH")

// An external program with its stdin held open and its stdout and stderr read through a pipe.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();  // stops the program
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Waits (bounded) for an output line starting with `prefix` and returns it; empty on timeout.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits (bounded) until a TCP connect to 127.0.0.1:`port` succeeds; false at once when the
  // program has exited meanwhile. Collects its output while waiting.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The output read so far.
  const std::string& Output() const { return output_; }
  void Stop();

 private:
  // Appends what the program wrote within `wait` to the output; false once the pipe has ended.
  bool ReadOutput(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int out_fd_ = -1;
  std::string output_;
  size_t consumed_ = 0;
};

}  // namespace ferrox::test
