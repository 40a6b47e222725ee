// A UDP relay on a loopback port of its own that loses a share of the datagrams it passes, both
// ways, by a fixed pseudo-random sequence (so a run is repeatable). Each client address gets a
// socket of its own towards the server, as a NAT would give it, so several clients (or one client
// with several sockets) can pass at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/adapter_dial.hpp"

namespace ferrox::test {

class LossyUdpRelay {
 public:
  LossyUdpRelay(Executor ex, uint16_t server_port, uint32_t percent) : state_(std::make_shared<State>()) {
    state_->ex = ex;
    state_->server = LoopbackUdp(server_port);
    state_->percent = percent;
    state_->conn = *common::net::UdpConn::Listen(ex, Loopback());
    common::runtime::Spawn(ex, FromClients(state_), "lossy udp relay");
  }
  ~LossyUdpRelay() {
    state_->conn->Close();
    std::lock_guard lock(state_->mu);
    for (auto& [from, up] : state_->upstream) up->Close();
  }
  uint16_t Port() const { return state_->conn->LocalAddr().Port(); }
  uint64_t Dropped() const { return state_->dropped.load(); }
  // Shows every datagram that reaches the relay, either way, before it is passed or lost. Set
  // before any traffic.
  void Tap(std::function<void(std::span<const std::byte>)> fn) { state_->tap = std::move(fn); }

 private:
  static asio::ip::udp::endpoint Loopback() { return {asio::ip::address_v4::loopback(), 0}; }

  // Shared with the relaying tasks, which may still resume with a datagram after the relay is gone.
  struct State {
    Executor ex;
    std::shared_ptr<common::net::UdpConn> conn;
    common::net::Addr server;
    uint32_t percent = 0;
    std::atomic<uint64_t> dropped{0};
    std::function<void(std::span<const std::byte>)> tap;
    std::mutex mu;  // guards what follows
    uint32_t seed = 12345;
    std::map<std::string, std::shared_ptr<common::net::UdpConn>> upstream;

    bool Drop() {
      std::lock_guard lock(mu);
      seed = seed * 1664525 + 1013904223;
      if ((seed >> 8) % 100 >= percent) return false;
      ++dropped;
      return true;
    }
  };

  static Task<void> FromClients(std::shared_ptr<State> self) {
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto r = co_await self->conn->ReadFrom(buf);
      if (r.err) co_return;
      std::shared_ptr<common::net::UdpConn> up;
      {
        std::lock_guard lock(self->mu);
        auto& slot = self->upstream[r.from.String()];
        if (!slot) {
          slot = *common::net::UdpConn::Listen(self->ex, Loopback());
          common::runtime::Spawn(self->ex, FromServer(self, slot, r.from), "lossy udp relay back");
        }
        up = slot;
      }
      if (self->tap) self->tap(std::span(buf).first(r.n));
      if (self->Drop()) continue;
      co_await up->WriteTo(std::span(buf).first(r.n), self->server);
    }
  }

  static Task<void> FromServer(std::shared_ptr<State> self, std::shared_ptr<common::net::UdpConn> up,
                               common::net::Addr client) {
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto r = co_await up->ReadFrom(buf);
      if (r.err) co_return;
      if (self->tap) self->tap(std::span(buf).first(r.n));
      if (self->Drop()) continue;
      co_await self->conn->WriteTo(std::span(buf).first(r.n), client);
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace ferrox::test
