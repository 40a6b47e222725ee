#include "listener/stream_server.hpp"

#include <cerrno>

#include "common/runtime/runtime.hpp"
#include "listener/backoff.hpp"
#include "listener/handshake.hpp"
#include "log/log.hpp"

namespace ferrox::listener {

namespace {

// Accept reports errno only as its text.
bool OutOfDescriptors(const Error& e) {
  static const std::string per_process = Error::FromErrno(EMFILE).Message();
  static const std::string system_wide = Error::FromErrno(ENFILE).Message();
  return e.Message() == per_process || e.Message() == system_wide;
}

}  // namespace

std::shared_ptr<StreamServer> StreamServer::Start(common::net::ListenerPtr listener, std::string raw_addr,
                                                  OnConn on_conn, Handshake handshake) {
  auto shards = listener->Shards();
  auto self = std::make_shared<StreamServer>(Private{}, std::move(listener), std::move(raw_addr));
  if (shards.empty()) {
    self->loops_.store(1, std::memory_order_relaxed);
    common::runtime::Spawn(AcceptLoop(self, self->listener_, on_conn, handshake), "listener accept");
    return self;
  }
  // A connection is served on the thread whose shard accepted it.
  self->loops_.store(shards.size(), std::memory_order_relaxed);
  for (auto& shard : shards) {
    common::runtime::Spawn(shard.ex, AcceptLoop(self, std::move(shard.listener), on_conn, handshake), "listener accept");
  }
  return self;
}

Task<void> StreamServer::AcceptLoop(std::shared_ptr<StreamServer> self, common::net::ListenerPtr listener, OnConn on_conn,
                                    Handshake handshake) {
  Backoff backoff;
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      if (self->closed_.load(std::memory_order_acquire)) break;
      // Clients keep coming while descriptors are short, and the back-off retries many times a
      // second: one line per run of such failures (on any shard) says what is wrong without
      // flooding the log.
      if (OutOfDescriptors(accepted.error()) && !self->short_logged_.exchange(true, std::memory_order_relaxed)) {
        log::Errorln("listener {}: out of file descriptors ({}); new connections wait until some close",
                     self->Address(), accepted.error().Message());
      }
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    if (self->short_logged_.load(std::memory_order_relaxed)) self->short_logged_.store(false, std::memory_order_relaxed);
    if (handshake == Handshake::kBounded) ArmHandshake(**accepted);
    on_conn(std::move(*accepted));
  }
  if (self->loops_.fetch_sub(1, std::memory_order_acq_rel) == 1) self->done_.store(true, std::memory_order_release);
}

}  // namespace ferrox::listener
