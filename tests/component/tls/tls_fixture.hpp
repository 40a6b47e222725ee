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
#include "support/peer_process.hpp"

namespace ferrox::test {

// An error as assertion messages print it.
inline std::string Str(const Error& e) { return fmt::format("{}", e); }

using ferrox::testing::RunFor;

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
