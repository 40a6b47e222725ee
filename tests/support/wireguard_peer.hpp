// A WireGuard peer for tests: wireguard-go with its interface (10.77.0.1/24, our side 10.77.0.2)
// in a namespace of the test's own, configured by wg; and a UDP relay from a loopback port of the
// test's process into that namespace, for a client whose socket is not made inside it.
#pragma once

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/convert/base64.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "transport/wireguard/noise.hpp"

namespace ferrox::test {

inline constexpr uint16_t kWgPeerPort = 51820;

inline std::string WgB64(const transport::wireguard::Bytes32& k) {
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                                       common::convert::Base64Alphabet::kStd);
}

class WireGuardGoPeer {
 public:
  WireGuardGoPeer(const testing::NetNs& ns, const transport::wireguard::KeyPair& self,
                  const transport::wireguard::Bytes32& client_pub)
      : ns_(ns) {
    // The control socket's path is shared by every namespace: the name must be unique.
    static int made = 0;
    dev_ = "fxwg" + std::to_string(getpid() % 100000) + "n" + std::to_string(made++);
    key_file_ = "/tmp/ferrox-wg-key-" + std::to_string(getpid()) + "-" + dev_;
    std::ofstream(key_file_) << WgB64(self.priv) << "\n";
    Start(client_pub);
  }
  ~WireGuardGoPeer() {
    Stop();
    std::remove(key_file_.c_str());
  }
  void Start(const transport::wireguard::Bytes32& client_pub) {
    proc_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"ip", "netns", "exec", ns_.Name(), "wireguard-go", "-f", dev_});
    ok_ = testing::WaitFor([&] { return ns_.Exec("ip link show " + dev_ + " >/dev/null 2>&1"); },
                           std::chrono::seconds(10)) &&
          ns_.Exec("wg set " + dev_ + " listen-port " + std::to_string(kWgPeerPort) + " private-key " + key_file_ +
                   " peer " + WgB64(client_pub) + " allowed-ips 10.77.0.2/32") &&
          ns_.Exec("ip addr add 10.77.0.1/24 dev " + dev_ + " && ip link set " + dev_ + " up");
  }
  // Stops the peer and waits until its interface is gone.
  bool Stop() {
    proc_.reset();
    return testing::WaitFor([&] { return !ns_.Exec("ip link show " + dev_ + " >/dev/null 2>&1"); });
  }
  bool ok() const { return ok_; }
  const std::string& dev() const { return dev_; }

 private:
  const testing::NetNs& ns_;
  std::string dev_;
  std::string key_file_;
  std::unique_ptr<PeerProcess> proc_;
  bool ok_ = false;
};

// Datagrams from a loopback port of ours to `port` on the namespace's loopback, and the answers
// back to whoever sent last.
class NetNsUdpRelay {
 public:
  NetNsUdpRelay(Executor ex, const testing::NetNs& ns, uint16_t port) : state_(std::make_shared<State>()) {
    const asio::ip::udp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
    state_->outside = *common::net::UdpConn::Listen(ex, any_port);
    {
      testing::NetNs::Scope in(ns);
      state_->inside = *common::net::UdpConn::Listen(ex, any_port);
    }
    state_->target = common::net::Addr::Udp({common::net::IPAddr::V4(127, 0, 0, 1), port});
    common::runtime::Spawn(ex, Out(state_), "netns relay out");
    common::runtime::Spawn(ex, Back(state_), "netns relay back");
  }
  ~NetNsUdpRelay() {
    state_->outside->Close();
    state_->inside->Close();
  }
  uint16_t Port() const { return state_->outside->LocalAddr().Port(); }

 private:
  struct State {
    std::shared_ptr<common::net::UdpConn> outside, inside;
    common::net::Addr target;
    std::mutex mu;
    common::net::Addr client;  // under mu
  };
  static Task<void> Out(std::shared_ptr<State> s) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await s->outside->ReadFrom(buf);
      if (r.err) co_return;
      {
        std::lock_guard lock(s->mu);
        s->client = r.from;
      }
      co_await s->inside->WriteTo(std::span(buf).first(r.n), s->target);
    }
  }
  static Task<void> Back(std::shared_ptr<State> s) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await s->inside->ReadFrom(buf);
      if (r.err) co_return;
      common::net::Addr to;
      {
        std::lock_guard lock(s->mu);
        to = s->client;
      }
      co_await s->outside->WriteTo(std::span(buf).first(r.n), to);
    }
  }
  std::shared_ptr<State> state_;
};

}  // namespace ferrox::test
