#include "listener/stream_server.hpp"

#include "common/runtime/runtime.hpp"
#include "listener/backoff.hpp"

namespace ferrox::listener {

std::shared_ptr<StreamServer> StreamServer::Start(common::net::ListenerPtr listener, std::string raw_addr,
                                                  OnConn on_conn) {
  auto self = std::make_shared<StreamServer>(Private{}, std::move(listener), std::move(raw_addr));
  common::runtime::Spawn(AcceptLoop(self, std::move(on_conn)), "listener accept");
  return self;
}

Task<void> StreamServer::AcceptLoop(std::shared_ptr<StreamServer> self, OnConn on_conn) {
  Backoff backoff;
  for (;;) {
    auto accepted = co_await self->listener_->Accept();
    if (!accepted) {
      if (self->closed_.load(std::memory_order_acquire)) break;
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    on_conn(std::move(*accepted));
  }
  self->done_.store(true, std::memory_order_release);
}

}  // namespace ferrox::listener
