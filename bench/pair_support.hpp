// What the pair programs of the throughput benchmarks share: a routing core that sends everything
// one way, the wait for the signal that ends the run, and the timed bulk transfer between two
// ends in one process (over loopback connections from conn_pair.hpp).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "adapter/adapter.hpp"
#include "adapter/outbound/direct.hpp"
#include "listener/tunnel/fixed_target.hpp"
#include "conn_pair.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::bench {

// Every connection through `via` (global mode), or DIRECT when `via` is null and the mode is
// direct.
inline std::shared_ptr<tunnel::Tunnel> Route(tunnel::statistic::Manager& manager, constant::ProxyPtr via,
                                             tunnel::TunnelMode mode) {
  auto t = std::make_shared<tunnel::Tunnel>(manager);
  auto direct = adapter::NewProxy(adapter::outbound::NewDirect());
  t->UpdateProxies({{"DIRECT", direct}, {"GLOBAL", via ? via : direct}}, {});
  t->SetMode(mode);
  t->OnRunning();
  return t;
}

// Blocks until SIGINT or SIGTERM, then runs `stop`.
inline void RunUntilSignal(const std::function<void()>& stop) {
  asio::io_context signals_ctx;
  asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { stop(); });
  signals_ctx.run();
}

// The rest of a pair once both ends are made: plain TCP accepted on `local` goes through `proxy`
// (the client adapter, or its construction error) towards `target`, until a signal closes both
// sides. The process's exit status.
template <typename Server, typename Proxy>
int RunPair(tunnel::statistic::Manager& manager, const std::string& local, const std::string& target,
            const Result<Server>& server_side, const Result<Proxy>& proxy) {
  if (!server_side) {
    std::fprintf(stderr, "server: %s\n", server_side.error().Message().c_str());
    return 1;
  }
  if (!proxy) {
    std::fprintf(stderr, "client: %s\n", proxy.error().Message().c_str());
    return 1;
  }
  auto client_route = Route(manager, adapter::NewProxy(*proxy), tunnel::TunnelMode::kGlobal);
  auto client_side = listener::tunnel::New(local, target, "", client_route, {});
  if (!client_side) {
    std::fprintf(stderr, "local: %s\n", client_side.error().Message().c_str());
    return 1;
  }
  RunUntilSignal([&] {
    (*client_side)->Close();
    (*server_side)->Close();
  });
  return 0;
}

// The piece size of a bulk transfer.
inline constexpr size_t kBulkChunk = 64 * 1024;

// Opens one end of a timed transfer (a handshake, a stream); null when it failed.
using OpenEnd = std::function<Task<common::net::ConnPtr>()>;

// The end `s` once its handshake succeeded.
template <typename S>
OpenEnd AfterHandshake(std::shared_ptr<S> s) {
  return [s]() -> Task<common::net::ConnPtr> {
    // A failed side closes its stream, so that the other one does not wait for ever.
    if (co_await s->Handshake()) {
      s->Close();
      co_return nullptr;
    }
    co_return s;
  };
}

// Sends `total` bytes from the writer's end to the reader's, both opened on `ioc`, which runs on
// this thread alone, as every engine context does (QUIC endpoints and streams are not strand-safe).
// The reader's result stops the context: endpoints keep their loops and timers, so it would never
// run out of work. The bytes per second the reader saw, timed from its end being open.
inline double BulkRate(asio::io_context& ioc, OpenEnd writer_side, OpenEnd reader_side, size_t total) {
  asio::co_spawn(
      ioc,
      [](OpenEnd open, size_t total) -> Task<void> {
        auto s = co_await open();
        if (!s) co_return;
        std::vector<std::byte> chunk(kBulkChunk, std::byte{0x5a});
        for (size_t sent = 0; sent < total; sent += kBulkChunk) {
          if ((co_await s->Write(chunk)).err) co_return;
        }
        s->CloseWrite();
        // Keep the stream until the reader has it all.
        std::vector<std::byte> sink(16);
        co_await s->Read(sink);
      }(std::move(writer_side), total),
      [](std::exception_ptr) {});
  double rate = 0;
  asio::co_spawn(
      ioc,
      [](OpenEnd open, size_t total) -> Task<double> {
        auto s = co_await open();
        if (!s) co_return 0.0;
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::byte> buf(kBulkChunk);
        size_t got = 0;
        while (got < total) {
          IoResult r = co_await s->Read(buf);
          got += r.n;
          if (r.err) break;
        }
        const std::chrono::duration<double> secs = std::chrono::steady_clock::now() - start;
        s->Close();
        co_return static_cast<double>(got) / secs.count();
      }(std::move(reader_side), total),
      [&](std::exception_ptr, double r) {
        rate = r;
        ioc.stop();
      });
  ioc.run();
  ioc.restart();
  return rate;
}

}  // namespace ferrox::bench
