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
  auto self = std::make_shared<StreamServer>(Private{}, std::move(listener), std::move(raw_addr));
  common::runtime::Spawn(AcceptLoop(self, std::move(on_conn), handshake), "listener accept");
  return self;
}

Task<void> StreamServer::AcceptLoop(std::shared_ptr<StreamServer> self, OnConn on_conn, Handshake handshake) {
  Backoff backoff;
  // Clients keep coming while descriptors are short, and the back-off retries many times a
  // second: one line per run of such failures says what is wrong without flooding the log.
  bool short_logged = false;
  for (;;) {
    auto accepted = co_await self->listener_->Accept();
    if (!accepted) {
      if (self->closed_.load(std::memory_order_acquire)) break;
      if (!short_logged && OutOfDescriptors(accepted.error())) {
        short_logged = true;
        log::Errorln("listener {}: out of file descriptors ({}); new connections wait until some close",
                     self->Address(), accepted.error().Message());
      }
      co_await backoff.Wait();
      continue;
    }
    backoff.Reset();
    short_logged = false;
    if (handshake == Handshake::kBounded) ArmHandshake(**accepted);
    on_conn(std::move(*accepted));
  }
  self->done_.store(true, std::memory_order_release);
}

}  // namespace ferrox::listener
