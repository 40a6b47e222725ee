// The wire exchange shared by the upstream clients: one query and one reply on a connection, as a
// datagram or in the two-byte length framing of DNS over TCP and TLS; and the wait for work that
// runs in a task of its own while its caller may give up at the end of its context.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/runtime.hpp"
#include "component/dnsmsg/message.hpp"
#include "context/context.hpp"

namespace ferrox::dns {

// The DNS time-out bounding every exchange.
inline constexpr Duration kDnsTimeout = std::chrono::seconds(5);
// The receive buffer of a UDP exchange.
inline constexpr size_t kUdpMessageSize = 4096;

// "dns: id mismatch": the reply answers another query.
const Error& ErrIdMismatch();

// Writes `query` and reads one reply on `conn` (framed with a length prefix when `stream`), with a
// deadline of `timeout` from now for the write and the read. A reply with another id is
// ErrIdMismatch (the reply is not returned).
Task<Result<component::dnsmsg::Message>> ExchangeConn(common::net::Conn& conn, const component::dnsmsg::Message& query,
                                                      bool stream, Duration timeout = kDnsTimeout);

// Runs `work` in a task of its own and waits for its result or the end of `ctx`, whichever comes
// first; the context's error in the second case. The task carries on alone and its result is
// dropped: whatever must happen to its resources it does itself.
template <typename T>
Task<Result<T>> AwaitOrDone(context::ContextPtr ctx, Task<Result<T>> work) {
  using namespace asio::experimental::awaitable_operators;
  struct Slot {
    std::mutex mu;
    std::optional<Result<T>> result;
    common::runtime::Event ready;
  };
  auto slot = std::make_shared<Slot>();
  common::runtime::Spawn(
      [](std::shared_ptr<Slot> s, Task<Result<T>> w) -> Task<void> {
        Result<T> r = co_await std::move(w);
        {
          std::lock_guard lock(s->mu);
          s->result = std::move(r);
        }
        s->ready.Set();
      }(slot, std::move(work)),
      "dns exchange");
  if (!ctx->IsDone()) {
    auto waited = co_await (slot->ready.Wait() || ctx->Done());
    (void)waited;
  }
  std::lock_guard lock(slot->mu);
  if (slot->result) co_return std::move(*slot->result);
  Error err = ctx->Err();
  co_return err ? err : Error::Canceled();
}

}  // namespace ferrox::dns
