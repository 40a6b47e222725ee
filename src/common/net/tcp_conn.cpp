#include "common/net/tcp_conn.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/drained_wait.hpp"
#include "common/net/deadline/socket_io.hpp"
#include "common/runtime/current.hpp"
#include "common/runtime/loop_deadlines.hpp"
#include "common/sockopt/socket_config.hpp"
#include "context/asio_bind.hpp"
#include "context/context.hpp"

namespace ferrox::common::net {

namespace ip = asio::ip;

Addr TcpAddr(const ip::tcp::endpoint& ep) {
  return Addr::Tcp(AddrPort{IPAddr::FromAsio(ep.address()).Unmap(), ep.port()});
}

Result<ip::tcp::socket> OpenTcpSocket(const Executor& ex, ip::tcp protocol) {
  auto socket = detail::OpenDescriptor<ip::tcp::socket>(ex, protocol, SOCK_STREAM);
  // Nothing can arrive before the connect, and every arrival after it is reported: the relay's
  // first wait for the answer needs no re-arm (drained_wait.hpp).
  if (socket) detail::NoteReadDrained(*socket);
  return socket;
}

std::shared_ptr<TcpConn> TcpConn::Make(ip::tcp::socket socket, bool inherited, Addr local, Addr remote) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket), inherited, std::move(local), std::move(remote));
}

std::shared_ptr<TcpConn> TcpConn::WithEnds(ip::tcp::socket socket, bool inherited, const ip::tcp::endpoint* local,
                                           const ip::tcp::endpoint& remote) {
  return std::make_shared<TcpConn>(Private{}, std::move(socket), inherited, local, remote);
}

TcpConn::TcpConn(Private, ip::tcp::socket socket, bool inherited, Addr local, Addr remote)
    : SocketConn(std::move(socket), TcpAddr, std::move(local), std::move(remote)), reports_queued_(inherited) {
  if (!inherited) SetNoDelay();
}

TcpConn::TcpConn(Private, ip::tcp::socket socket, bool inherited, const ip::tcp::endpoint* local,
                 const ip::tcp::endpoint& remote)
    : SocketConn(std::move(socket), TcpAddr, local, remote), reports_queued_(inherited) {
  if (!inherited) SetNoDelay();
}

void TcpConn::SetNoDelay() {
  boost::system::error_code ec;
  // Proxied protocols write small records (handshakes, requests) and then wait for an answer;
  // with Nagle's algorithm each would wait for the acknowledgement of the one before.
  KernelSocket().set_option(ip::tcp::no_delay(true), ec);
}

// The dialed connections of one I/O thread that wait for their keep-alive, oldest first, under a
// lock: the thread adds and sweeps, any thread withdraws (Close). A connection is put on the shelf
// by the thread's own dial and leaves it under the lock, so the sweep, holding it, never meets a
// connection that is gone: its destructor withdraws it first. One deadline on the thread's shared
// timer (ArmOnOwnLoop) stands for the oldest; nothing is allocated per connection.
class TcpConn::Shelf {
 public:
  // The calling I/O thread's shelf (it lives as long as the process, as the thread does); null on
  // any other thread, and under a test clock that keeps its own time.
  static Shelf* Own() {
    thread_local Shelf* own = nullptr;
    if (own == nullptr) {
      if (!runtime::OwnIoExecutor()) return nullptr;
      own = new Shelf;
    }
    return GetClock().OwnTime() ? nullptr : own;
  }

  void Put(TcpConn& conn) {
    const Duration due = GetClock().Monotonic() + kKeepAliveAfter;
    std::lock_guard lock(mu_);
    conn.shelf_seq_ = first_seq_ + waiting_.size();
    conn.shelf_.store(this, std::memory_order_release);
    waiting_.push_back({&conn, due});
    if (!armed_) Arm(due);
  }

  static void Withdraw(TcpConn& conn) {
    Shelf* shelf = conn.shelf_.load(std::memory_order_acquire);
    if (shelf == nullptr) return;
    std::lock_guard lock(shelf->mu_);
    if (conn.shelf_.load(std::memory_order_relaxed) != shelf) return;  // swept meanwhile
    shelf->waiting_[conn.shelf_seq_ - shelf->first_seq_].conn = nullptr;
    conn.shelf_.store(nullptr, std::memory_order_relaxed);
  }

 private:
  struct Waiting {
    TcpConn* conn;  // null once withdrawn
    Duration due;
  };

  void Arm(Duration due) {
    armed_ = true;
    sweep_ = runtime::ArmOnOwnLoop(due, [this] { Sweep(); });
  }

  void Sweep() {
    std::lock_guard lock(mu_);
    armed_ = false;
    const Duration now = GetClock().Monotonic();
    // Withdrawn connections leave whatever their due; the first one still waiting and not yet due
    // ends the walk.
    while (!waiting_.empty()) {
      if (TcpConn* conn = waiting_.front().conn) {
        if (waiting_.front().due > now) break;
        // Within bounds, the calls have nothing to report.
        (void)conn->ApplyKeepAliveNow();
        conn->shelf_.store(nullptr, std::memory_order_release);
      }
      waiting_.pop_front();
      ++first_seq_;
    }
    // Connections come microseconds apart: the next sweep waits a tenth of a second at least, or
    // the thread's timer would be set again for each.
    if (!waiting_.empty()) Arm(std::max(waiting_.front().due, now + kSweepGap));
  }

  static constexpr Duration kSweepGap = std::chrono::milliseconds(100);

  std::mutex mu_;
  std::deque<Waiting> waiting_;
  uint64_t first_seq_ = 0;  // the place of waiting_.front()
  bool armed_ = false;
  runtime::LoopDeadline sweep_;
};

TcpConn::~TcpConn() { Shelf::Withdraw(*this); }

Error TcpConn::Close() {
  Shelf::Withdraw(*this);
  return SocketConn::Close();
}

Error TcpConn::KeepAliveLater(const sockopt::KeepAliveCalls& calls) {
  keep_alive_ = calls;
  if (calls.WithinBounds()) {
    if (Shelf* shelf = Shelf::Own()) {
      shelf->Put(*this);
      return {};
    }
  }
  return ApplyKeepAliveNow();
}

// Only while the descriptor is open: a socket closed meanwhile (a failing relay may close it
// beneath without Close) has its number left alone.
Error TcpConn::ApplyKeepAliveNow() {
  std::pair<const sockopt::KeepAliveCalls*, Error> call{&keep_alive_, {}};
  auto [r, errno_value] = CallOnDescriptor(
      [](int fd, void* arg) -> ssize_t {
        auto& c = *static_cast<std::pair<const sockopt::KeepAliveCalls*, Error>*>(arg);
        c.second = sockopt::ApplyKeepAliveCalls(fd, *c.first);
        return 0;
      },
      &call);
  if (r < 0) return Error::Wrap("setsockopt", Error::FromErrno(errno_value));  // closed already
  return std::move(call.second);
}

Task<Result<std::shared_ptr<TcpConn>>> TcpConn::Dial(const Executor& ex, const ip::tcp::endpoint& ep,
                                                     const context::ContextPtr& ctx) {
  CO_TRY(auto socket, OpenTcpSocket(ex, ep.protocol()));
  boost::system::error_code ec;
  if (ctx) {
    std::tie(ec) = co_await context::Bind(ctx, socket.async_connect(ep, asio::deferred));
    if (ec == asio::error::operation_aborted && ctx->IsDone()) co_return ctx->Err();
  } else {
    std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return FromAsio(ec);
  co_return WithEnds(std::move(socket), false, nullptr, ep);
}

}  // namespace ferrox::common::net
