// Test plumbing for TLS: running tasks with a bound, connected connection pairs, and external
// TLS peers started on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/conn.hpp"
#include "support/co_run.hpp"

namespace ferrox::test {

// An error as assertion messages print it.
inline std::string Str(const Error& e) { return fmt::format("{}", e); }

using ferrox::testing::RunFor;

// Two connected TCP connections over loopback (both null when that fails).
std::pair<common::net::ConnPtr, common::net::ConnPtr> ConnectedPair(asio::io_context& ioc);
// A TCP connection to 127.0.0.1:`port`.
Result<common::net::ConnPtr> DialLoopback(asio::io_context& ioc, uint16_t port);

// A free loopback TCP port at the time of the call.
uint16_t FreePort();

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

// `openssl s_server` on an ephemeral loopback port with the given extra arguments.
struct OpensslServer {
  PeerProcess process;
  uint16_t port = 0;
  explicit OpensslServer(std::vector<std::string> args);
};

// `gnutls-serv --echo` on a free loopback port with the given extra arguments.
struct GnutlsServer {
  uint16_t port;
  PeerProcess process;
  explicit GnutlsServer(std::vector<std::string> args);
};

}  // namespace ferrox::test
