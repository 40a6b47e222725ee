// Shared pieces of the Shadowsocks tests: peer processes on loopback, an echo target, SOCKS5
// addresses and whole-buffer reads.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/net/udp_conn.hpp"
#include "support/co_run.hpp"

extern char** environ;

namespace ferrox::transport::testing_ss {

namespace net = common::net;

// A peer process; killed and reaped when this goes.
class Process {
 public:
  explicit Process(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!getenv("FERROX_PEER_LOG")) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline bool HaveBinary(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// An ephemeral loopback port, free when this returns (for peers that take a port number).
inline uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = a.local_endpoint().port();
  // The UDP port of the same number must be free as well for peers that serve both.
  return port;
}

// Waits (at most 5 s) until something accepts TCP on 127.0.0.1:port.
inline bool WaitTcp(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline asio::ip::tcp::endpoint Loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The SOCKS5 address of 127.0.0.1:port.
inline std::vector<std::byte> SocksAddr(uint16_t port) {
  return {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte(port >> 8), std::byte(port & 0xff)};
}

inline std::vector<std::byte> RandomPayload(size_t n, uint32_t seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    out[i] = std::byte(seed >> 24);
  }
  return out;
}

// Reads exactly out.size() bytes; the error that stopped it otherwise.
inline Task<Error> ReadFull(net::Conn& c, std::span<std::byte> out) {
  size_t have = 0;
  while (have < out.size()) {
    auto r = co_await c.Read(out.subspan(have));
    have += r.n;
    if (r.err && have < out.size()) co_return r.err;
  }
  co_return Error{};
}

// A TCP echo server on loopback for as long as the test's io_context runs it.
class EchoServer {
 public:
  explicit EchoServer(Executor ex) {
    listener_ = *net::TcpListener::Listen(ex, Loopback(0));
    asio::co_spawn(ex, Serve(listener_), asio::detached);
  }
  ~EchoServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::TcpListener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, Echo(*c), asio::detached);
    }
  }
  static Task<void> Echo(net::ConnPtr c) {
    std::array<std::byte, 8192> buf;
    for (;;) {
      auto r = co_await c->Read(buf);
      if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    c->Close();
  }
  std::shared_ptr<net::TcpListener> listener_;
};

// A UDP echo server on loopback.
class UdpEcho {
 public:
  // Port 0 takes an ephemeral one; a given port lets it sit beside a TCP echo of the same number.
  explicit UdpEcho(Executor ex, uint16_t port = 0) {
    conn_ = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), port});
    asio::co_spawn(ex, Serve(conn_), asio::detached);
  }
  ~UdpEcho() { conn_->Close(); }
  uint16_t Port() const { return conn_->LocalAddr().Port(); }

 private:
  static Task<void> Serve(std::shared_ptr<net::UdpConn> c) {
    std::array<std::byte, 65536> buf;
    for (;;) {
      auto r = co_await c->ReadFrom(buf);
      if (r.err) co_return;
      co_await c->WriteTo(std::span(buf).first(r.n), r.from);
    }
  }
  std::shared_ptr<net::UdpConn> conn_;
};

}  // namespace ferrox::transport::testing_ss
