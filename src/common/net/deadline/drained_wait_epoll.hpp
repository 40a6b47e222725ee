// The epoll reactor's form of the drained wait (drained_wait.hpp).
//
// A readiness wait for a caller that has just found its socket not ready: it drained the socket
// (a read found nothing more) or filled it (a write found no room) since its last such wait.
//
// Asio's own wait re-arms the descriptor in the reactor (an epoll_ctl) every time it starts: it
// cannot know whether the socket turned ready before the wait began, an edge the edge-triggered
// reactor would not report again. The reactor keeps that knowledge per direction itself: it tries
// an operation at once ("speculatively") only when the descriptor has reported readiness since an
// operation last found it exhausted. This wait is an operation that finds the socket exhausted each
// time it runs: started with no readiness reported since it last ran, it is queued without any
// call, and the next edge completes it. The caller's drain makes that sound: whatever arrived after
// the wait last ran was either taken by that drain or reported by an edge after it. Started when
// the reactor would try it at once (readiness reported since, or nothing known yet, as before the
// first wait), it goes as Asio's own, with a re-arm. An edge reported before the caller's drain may
// still complete a wait queued after it: the caller's next call then finds nothing.
//
// The wait behaves as Asio's async_wait otherwise: per-operation cancellation, operation_aborted
// on close, completion on the handler's executor.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/basic_socket.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "base/task.hpp"

namespace ferrox::common::net::detail {
namespace drained {

namespace adetail = boost::asio::detail;

template <typename Handler, typename IoExecutor>
class WaitOp : public adetail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(WaitOp);

  WaitOp(Handler& handler, const IoExecutor& io_ex)
      : reactor_op(boost::system::error_code(), &WaitOp::DoPerform, &WaitOp::DoComplete),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  // Ready, and the readiness used up: the reactor tries the next wait at once only after another
  // edge.
  static status DoPerform(reactor_op*) { return done_and_exhausted; }

  static void DoComplete(void* owner, adetail::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<WaitOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    adetail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The memory goes back before the upcall: the handler may own it.
    adetail::binder1<Handler, boost::system::error_code> handler(o->handler_, o->ec_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      adetail::fenced_block b(adetail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  adetail::handler_work<Handler, IoExecutor> work_;
};

// What cancels a pending wait through its handler's cancellation slot (as Asio's own waits do).
class Cancellation {
 public:
  Cancellation(adetail::reactor* r, adetail::reactor::per_descriptor_data* data, int fd, int op_type)
      : reactor_(r), data_(data), fd_(fd), op_type_(op_type) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, op_type_, this);
    }
  }

 private:
  adetail::reactor* reactor_;
  adetail::reactor::per_descriptor_data* data_;
  int fd_;
  int op_type_;
};

using Impl = adetail::reactive_socket_service_base::base_implementation_type;

// The reactor's record of a socket or an acceptor: Asio keeps it out of its interface. A socket
// offers it to classes deriving from it; an acceptor's is reached in deadline_socket.cpp.
template <typename Protocol>
Impl& ImplOf(asio::basic_socket<Protocol, Executor>& socket) {
  struct Access : asio::basic_socket<Protocol, Executor> {
    static Impl& Of(asio::basic_socket<Protocol, Executor>& s) { return (s.*&Access::impl_).get_implementation(); }
  };
  return Access::Of(socket);
}
Impl& ImplOf(asio::basic_socket_acceptor<asio::ip::tcp, Executor>& acceptor);
Impl& ImplOf(asio::basic_socket_acceptor<asio::local::stream_protocol, Executor>& acceptor);

// The reactor `impl`'s descriptor is registered with; null when it is not (closed).
adetail::reactor* ReactorOf(Impl& impl);
// Whether the reactor would try an operation in `op_type` at once: readiness was reported since an
// operation last found the descriptor exhausted (and at first, when it knows nothing yet).
bool WouldTry(Impl& impl, int op_type);
// Has the reactor hold `impl`'s descriptor for exhausted in `op_type` until it next reports
// readiness, so that a drained wait needs no re-arm the first time either. Sound where nothing can
// be ready yet (a TCP socket before its connect), or where whatever is ready already is read
// before the first wait: every reader makes the call before it waits (SocketConn::Read, the relay).
void NoteDrained(Impl& impl, int op_type);
// Registers `impl`'s descriptor (a listening socket) again so that a readiness of it wakes only one
// of the threads whose reactors watch it, a sleeping one where any sleeps (EPOLLEXCLUSIVE), the
// reactors in the order they were registered. Every wait on it must then start speculatively (the
// reactor may not re-arm such a registration): `AsyncWaitDrained(..., exclusive = true)`. On failure
// the registration stays as it was.
Error WatchExclusively(Impl& impl);

template <typename Socket, typename Handler>
void Start(Socket& socket, int op_type, Handler handler, bool exclusive) {
  Executor io_ex = socket.get_executor();
  Impl& impl = ImplOf(socket);
  adetail::reactor* known = ReactorOf(impl);
  adetail::reactor& reactor =
      known != nullptr ? *known : asio::use_service<adetail::reactor>(asio::query(io_ex, asio::execution::context));
  auto slot = asio::get_associated_cancellation_slot(handler);
  using Op = WaitOp<Handler, Executor>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(handler, io_ex);
  if (slot.is_connected()) {
    p.p->cancellation_key_ = &slot.template emplace<Cancellation>(&reactor, &impl.reactor_data_, impl.socket_, op_type);
  }
  // Where the reactor would try the wait at once (it has not seen the descriptor exhausted since
  // readiness was last reported, as before the first wait), it would end at once for nothing: it is
  // started as Asio's own, with a re-arm, and once it has run the reactor knows better. An exclusive
  // registration cannot be re-armed: there the wait may end at once for nothing, and the caller's
  // next try finds out.
  const bool speculative = exclusive || !WouldTry(impl, op_type);
  reactor.start_op(op_type, impl.socket_, impl.reactor_data_, p.p, false, speculative);
  p.v = p.p = nullptr;
}

}  // namespace drained

// Waits (as `socket.async_wait(what, token)`) for a socket or acceptor the caller has just found
// not ready in that direction (see above); completes with (error_code). `exclusive`: the socket is
// registered with WatchExclusively.
template <typename Socket, typename Token>
auto AsyncWaitDrained(Socket& socket, typename Socket::wait_type what, Token&& token, bool exclusive = false) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&socket, what, exclusive](auto handler) {
        namespace adetail = boost::asio::detail;
        const int op_type = what == Socket::wait_write ? adetail::reactor::write_op : adetail::reactor::read_op;
        drained::Start(socket, op_type, std::move(handler), exclusive);
      },
      token);
}

// The socket's read direction held for exhausted (drained::NoteDrained).
template <typename Socket>
void NoteReadDrained(Socket& socket) {
  drained::NoteDrained(drained::ImplOf(socket), boost::asio::detail::reactor::read_op);
}

// Listening socket `acceptor` watched with exclusive wake-ups (drained::WatchExclusively).
template <typename Acceptor>
Error WatchExclusively(Acceptor& acceptor) {
  return drained::WatchExclusively(drained::ImplOf(acceptor));
}

}  // namespace ferrox::common::net::detail
