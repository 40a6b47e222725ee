#include "common/net/socket_conn.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_deadline.hpp"
#include "common/net/socket_calls.hpp"
// The headers that declare the instantiations below extern: a declaration must come before its
// definition when sources are compiled together.
#include "common/net/tcp_conn.hpp"
#include "common/net/unix_conn.hpp"

namespace ferrox::common::net::detail {
namespace {

// Plain operator new for a readiness wait, which may stay pending for the life of an idle
// connection: Asio's per-thread recycling would hand it whatever larger block another operation
// (an accept, a connect) left behind.
template <typename T>
struct ExactWaitAllocator {
  using value_type = T;
  ExactWaitAllocator() = default;
  template <typename U>
  explicit ExactWaitAllocator(const ExactWaitAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactWaitAllocator<U>&) const {
    return true;
  }
};

}  // namespace

void KnownEnd<asio::ip::tcp>::Set(Addr a) {
  if (const AddrPort* ap = a.IP(); ap != nullptr && ap->addr.IsValid() && a.Network() == "tcp") {
    Endpoint e(ap->addr.ToAsio(), ap->port);
    if (TcpAddr(e) == a) {
      Learn(e, TcpAddr);
      return;
    }
  }
  whole = std::make_unique<Addr>(std::move(a));
}

template <typename Protocol>
SocketConn<Protocol>::SocketConn(Socket socket, Addr (*addr)(const Endpoint&), Addr local, Addr remote)
    : socket_(std::move(socket)), addr_(addr) {
  uint8_t known = 0;
  if (!local.IsEmpty()) {
    local_.Set(std::move(local));
    known |= kLocal;
  }
  if (!remote.IsEmpty()) {
    remote_.Set(std::move(remote));
    known |= kRemote;
  }
  known_.store(known, std::memory_order_relaxed);
  MakeNonBlocking();
}

template <typename Protocol>
SocketConn<Protocol>::SocketConn(Socket socket, Addr (*addr)(const Endpoint&), const Endpoint* local,
                                 const Endpoint& remote)
    : socket_(std::move(socket)), addr_(addr) {
  uint8_t known = kRemote;
  if (local != nullptr) {
    local_.Learn(*local, addr);
    known |= kLocal;
  }
  remote_.Learn(remote, addr);
  known_.store(known, std::memory_order_relaxed);
  MakeNonBlocking();
}

// Our own sockets are non-blocking from their opening (socket_io.hpp); another one becomes so here,
// as StreamSocket promises.
template <typename Protocol>
void SocketConn<Protocol>::MakeNonBlocking() {
  if (!KernelSocket().native_non_blocking()) {
    boost::system::error_code ec;
    KernelSocket().native_non_blocking(true, ec);
  }
}

template <typename Protocol>
void SocketConn<Protocol>::LearnEnds(uint8_t which) const {
  const auto missing = static_cast<uint8_t>(which & ~known_.load(std::memory_order_relaxed));
  if (missing == 0) return;
  boost::system::error_code ec;
  // An end the kernel cannot report stays the empty Addr.
  if ((missing & kLocal) != 0) {
    auto ep = socket_.Get().local_endpoint(ec);
    if (!ec) local_.Learn(ep, addr_);
    else local_.Set({});
  }
  if ((missing & kRemote) != 0) {
    auto ep = socket_.Get().remote_endpoint(ec);
    if (!ec) remote_.Learn(ep, addr_);
    else remote_.Set({});
  }
  known_.fetch_or(missing, std::memory_order_release);
}

// Once an end is known its Addr is never written again; one still unknown is written only under the
// lock while the socket is open, and a closed socket learnt all of its ends first.
template <typename Protocol>
Addr SocketConn<Protocol>::EndAddr(EndBit which) const {
  if ((known_.load(std::memory_order_acquire) & which) == 0) {
    socket_.Io().Locked([&](bool closed) {
      if (!closed) LearnEnds(which);
    });
  }
  if ((known_.load(std::memory_order_acquire) & which) == 0) return {};
  return which == kLocal ? local_.Get(addr_) : remote_.Get(addr_);
}

template <typename Protocol>
Error SocketConn<Protocol>::Close() {
  socket_.Io().Locked([this](bool closed) {
    if (!closed) LearnEnds(kLocal | kRemote);
  });
  return socket_.Close();
}

template <typename Protocol>
Task<IoResult> SocketConn<Protocol>::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  // Data already waiting is taken at once; the reactor is asked only when there is none.
  bool yielded = false;
  auto now = socket_.Io().TryNow(
      DeadlineIo::kRead,
      [&] { return sys::Recv(Descriptor(), buf.data(), buf.size()); }, &yielded);
  auto self = shared_from_this();  // the socket must outlive the operation
  if (yielded) {
    // The thread is given back for a turn, and the call is made after it. Left to the reactor, the
    // read might be queued untried: the reactor may hold a socket for exhausted before its first
    // read has drained it (NoteDrained, drained_wait.hpp).
    co_await asio::post(asio::use_awaitable);
    now = socket_.Io().TryNow(DeadlineIo::kRead, [&] {
      return sys::Recv(Descriptor(), buf.data(), buf.size());
    });
  }
  if (now) {
    if (now->n == 0 && !now->err) now->err = Error::EOF_();  // the peer ended its side
    co_return *now;
  }
  co_return co_await socket_.Io().Run(DeadlineIo::kRead, [&](auto handler) {
    KernelSocket().async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

template <typename Protocol>
Task<IoResult> SocketConn<Protocol>::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();  // the socket must outlive the operation
  size_t total = 0;
  while (total < data.size()) {
    auto rest = data.subspan(total);
    // Room in the send buffer is used at once; a partial send goes round for the rest.
    auto now = socket_.Io().TryNow(DeadlineIo::kWrite, [&] {
      return sys::Send(Descriptor(), rest.data(), rest.size());
    });
    if (now) {
      total += now->n;
      if (now->err) co_return IoResult{total, now->err};
      continue;
    }
    IoResult r = co_await socket_.Io().Run(DeadlineIo::kWrite, [&](auto handler) {
      // Asio sends with MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
      KernelSocket().async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
    });
    total += r.n;
    if (r.err) co_return IoResult{total, r.err};
  }
  co_return IoResult{total, {}};
}

template <typename Protocol>
Error SocketConn<Protocol>::CloseWrite() {
  return socket_.Io().Locked([this](bool closed) -> Error {
    if (closed) return Error::Closed();
    boost::system::error_code ec;
    KernelSocket().shutdown(Socket::shutdown_send, ec);
    return FromAsio(ec);
  });
}

template <typename Protocol>
Task<Error> SocketConn<Protocol>::WaitReady(StreamSocket::Dir dir) {
  auto self = shared_from_this();
  const auto d = dir == StreamSocket::Dir::kRead ? DeadlineIo::kRead : DeadlineIo::kWrite;
  auto what = d == DeadlineIo::kRead ? Socket::wait_read : Socket::wait_write;
  IoResult r = co_await socket_.Io().Run(d, [&](auto handler) {
    KernelSocket().async_wait(what, asio::append(std::move(handler), size_t{0}));
  });
  co_return r.err;
}

template <typename Protocol>
void SocketConn<Protocol>::WaitReadyThen(StreamSocket::Dir dir, const Executor& ex,
                                         std::shared_ptr<ReadyWaiter> waiter) {
  const auto d = dir == StreamSocket::Dir::kRead ? DeadlineIo::kRead : DeadlineIo::kWrite;
  auto what = d == DeadlineIo::kRead ? Socket::wait_read : Socket::wait_write;
  ReadyWaiter& w = *waiter;
  w.why = {};
  // The caller has just found the socket not ready (StreamSocket's promise): the wait needs no
  // re-arm of the descriptor.
  auto start = [&](auto handler) {
    AsyncWaitDrained(KernelSocket(), what, asio::append(std::move(handler), size_t{0}));
  };
  auto ready = [waiter = std::move(waiter)](boost::system::error_code ec, size_t) {
    Error err = waiter->why ? waiter->why : FromAsio(ec);
    waiter->Ready(std::move(err));
  };
  // On the socket's own executor the wait needs no executor of its own: the pending operation is
  // then half the size.
  const Executor& io_ex = KernelSocket().get_executor();
  auto exact = asio::bind_allocator(ExactWaitAllocator<void>(), std::move(ready));
  if (ex == io_ex) {
    socket_.Io().Launch(d, start, w.why, std::move(exact), io_ex);
  } else {
    socket_.Io().Launch(d, start, w.why, asio::bind_executor(ex, std::move(exact)), io_ex);
  }
}

template class SocketConn<asio::ip::tcp>;
template class SocketConn<asio::local::stream_protocol>;

}  // namespace ferrox::common::net::detail
