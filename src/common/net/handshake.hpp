// Per-connection handshakes: a listener that hands out only connections whose handler (a TLS
// server handshake, say) succeeded, and the binding of a context to a connection for the length
// of a handshake, so that every outbound handshake obeys the dial's time limit.
#pragma once

#include <functional>
#include <memory>

#include "common/net/conn.hpp"
#include "common/runtime/event.hpp"
#include "context/context.hpp"

namespace ferrox::common::net {

// Binds `ctx` to `conn` until Finish: when the context ends first, the connection is closed (so the
// handshake's pending read or write fails) and Finish reports the context's error.
class HandshakeGuard {
 public:
  HandshakeGuard(const context::ContextPtr& ctx, ConnPtr conn);
  // Disarms the binding. When it had already fired, waits until the connection is closed and, if
  // `err` is given, stores the context's error there (replacing whatever it held, success too).
  Task<void> Finish(Error* err);

 private:
  context::ContextPtr ctx_;
  std::shared_ptr<runtime::Event> done_;
  context::StopFunc stop_;
};

// SetupContextForConn of the handshakes: arm the guard before the handshake's network operations
// and Finish it on every way out.
std::unique_ptr<HandshakeGuard> SetupContextForConn(const context::ContextPtr& ctx, ConnPtr conn);

using HandshakeHandler = std::function<Task<Result<ConnPtr>>(context::ContextPtr, ConnPtr)>;
using FaultReporter = std::function<void(std::string_view what)>;

// A listener that runs `handler` for every accepted connection in a task of its own and hands out
// the connections it returns; a failing handler's connection is closed. Nothing runs until the
// first Accept. Close cancels handshakes in progress, closes the inner listener and closes every
// handled connection still waiting for an Accept.
ListenerPtr NewHandleContextListener(const context::ContextPtr& ctx, ListenerPtr inner, HandshakeHandler handler,
                                     FaultReporter fault_reporter = nullptr);

}  // namespace ferrox::common::net
