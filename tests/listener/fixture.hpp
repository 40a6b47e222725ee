// What the listener tests share: a tunnel that goes DIRECT, a tunnel that only records what
// reaches it, a blocking loopback client for the test thread, external programs and a local nginx.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adapter/adapter.hpp"
#include "adapter/inbound/auth.hpp"
#include "adapter/outbound/direct.hpp"
#include "common/runtime/runtime.hpp"
#include "component/resolver/host_value.hpp"
#include "constant/tunnel.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/test_ca.hpp"
#include "support/dns_edit.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::listener::testing {

// The routing core with every connection going DIRECT.
inline std::shared_ptr<tunnel::Tunnel> DirectTunnel() {
  // Names such as "localhost" resolve through the system hosts file: no resolver is configured.
  ferrox::testing::EditDns([](component::resolver::DnsState& s) {
    s.hosts = component::resolver::Hosts(s.hosts.Trie(), true);
  });
  static tunnel::statistic::Manager manager;
  auto t = std::make_shared<tunnel::Tunnel>(manager);
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  t->SetMode(tunnel::TunnelMode::kDirect);
  t->OnRunning();
  return t;
}

// Records every record handed to it; connections get `reply` (if any) and are closed.
class RecordingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr md) override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(md);
    }
    if (!reply.empty()) {
      // Take the request first: a write on an in-memory pipe waits for its reader.
      std::array<std::byte, 4096> buf;
      co_await conn->Read(buf);
      co_await conn->Write(reply);
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr md) override {
    std::lock_guard lock(mu_);
    records_.push_back(md);
    if (keep_packets) {
      packets_.push_back(std::move(packet));
    } else {
      packet->Drop();
    }
  }
  std::vector<constant::UDPPacketPtr> Packets() {
    std::lock_guard lock(mu_);
    return packets_;
  }
  constant::NatTablePtr NatTable() override { return nullptr; }

  std::vector<constant::MetadataPtr> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Waits (bounded) for `n` records.
  bool WaitFor(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (Records().size() >= n) return true;
      ::usleep(10 * 1000);
    }
    return false;
  }

  std::string reply;
  // Keep datagrams (undropped) for the test to reply through.
  bool keep_packets = false;

 private:
  std::mutex mu_;
  std::vector<constant::MetadataPtr> records_;
  std::vector<constant::UDPPacketPtr> packets_;
};

// A blocking TCP client on loopback for the test thread; every wait is bounded.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Whether the peer has neither closed nor sent anything yet, asked without waiting.
  bool Quiet() const {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Exactly `n` bytes, or fewer when the stream ended or the wait ran out.
  std::string ReadN(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  }
  // Until `marker` was read (included), the stream ended or the wait ran out.
  std::string ReadUntil(std::string_view marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out.push_back(c);
    return out;
  }
  // Until the peer closes; `closed` tells whether it did (rather than the wait running out).
  std::string ReadAll(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r > 0) {
        out.append(buf, r);
        continue;
      }
      if (closed) *closed = r == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// nginx on loopback: "/hello" answers "hello", "/big" a 1 MiB body. Port() is 0 when nginx is
// missing or did not start.
class Nginx {
 public:
  Nginx() {
    if (!test::HaveProgram("nginx")) return;
    const std::string& d = server_.Dir();
    std::ofstream(d + "/big") << std::string(1 << 20, 'x');
    const uint16_t port = server_.NewPort();
    if (server_.Start(fmt::format(" server {{ listen 127.0.0.1:{p}; default_type text/plain;\n"
                                  "  location = /hello {{ return 200 \"hello\"; }}\n"
                                  "  location = /big {{ root {d}; }}\n"
                                  "  location = /moved {{ return 302 /hello; }}\n }}\n",
                                  fmt::arg("d", d), fmt::arg("p", port)))) {
      port_ = port;
    }
  }
  uint16_t Port() const { return port_; }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  test::Nginx server_;
  uint16_t port_ = 0;
};

// Lets every client address through the LAN gate for the test's duration.
class OpenLan {
 public:
  OpenLan() {
    adapter::inbound::SetAllowedIPs({*common::net::Prefix::Parse("0.0.0.0/0"), *common::net::Prefix::Parse("::/0")});
  }
  ~OpenLan() { adapter::inbound::SetAllowedIPs({}); }
};

// Closes a listener and waits (bounded) until its loop task is gone.
template <typename L>
void CloseAndWait(const L& l) {
  l->Close();
  for (int i = 0; i < 500 && !l->Done(); ++i) ::usleep(10 * 1000);
  EXPECT_TRUE(l->Done());
}

inline std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

inline uint16_t PortOf(const std::string& address) {
  auto hp = common::net::SplitHostPort(address);
  return hp ? static_cast<uint16_t>(std::stoi(hp->port)) : 0;
}

}  // namespace ferrox::listener::testing
