// Test plumbing for TLS: running tasks with a bound, connected connection pairs, and external
// TLS peers started on loopback.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/net/conn.hpp"
#include "support/peer_process.hpp"

namespace ferrox::test {

// An error as assertion messages print it.
inline std::string Str(const Error& e) { return fmt::format("{}", e); }

// Runs `task` on `ioc` until it finishes or `limit` passes (then the test fails and T{} returns).
template <typename T>
T RunFor(asio::io_context& ioc, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto fut = asio::co_spawn(ioc, std::move(task), asio::use_future);
  ioc.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    ioc.run_for(std::chrono::milliseconds(20));
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    ioc.stop();
    return T{};
  }
  return fut.get();
}

// Two connected TCP connections over loopback (both null when that fails).
std::pair<common::net::ConnPtr, common::net::ConnPtr> ConnectedPair(asio::io_context& ioc);
// A TCP connection to 127.0.0.1:`port`.
Result<common::net::ConnPtr> DialLoopback(asio::io_context& ioc, uint16_t port);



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
