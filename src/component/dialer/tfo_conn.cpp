/*
 * Delays connecting until there is data to send: the constructor only stores the target and starts
 * ctx_, the first Write runs Dial, and Dial publishes the finished connection through
 * established_. Later calls load that pointer and forward to the connection behind it. A Read may
 * come first and then waits on dialed_ for the dial to finish. Close raises closed_ and cancels
 * ctx_, which stops a connect in progress and wakes such a waiting Read.
 */
#include "component/dialer/tfo_conn.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/net/asio_error.hpp"
#include "common/net/socket_calls.hpp"
#include "common/net/tcp_conn.hpp"
#include "context/asio_bind.hpp"

namespace ferrox::component::dialer {

namespace ip = asio::ip;

namespace {
constexpr Duration kConnectBudget = 5s;
}

tfoConn::tfoConn(Private, Executor ex, std::string network, common::net::IPAddr ip, uint16_t port,
                 common::sockopt::SocketDialer d)
    : ex_(ex), network_(std::move(network)), ip_(std::move(ip)), port_(port), dialer_(std::move(d)), dialed_(ex, 1) {
  // The budget runs from construction, not from the first Write: if that Write comes 4 seconds
  // later, about 1 second is left for the connect, and after 6 seconds Dial returns the context's
  // error before it opens a socket.
  std::tie(ctx_, cancel_) = context::WithTimeout(context::Context::Background(), kConnectBudget);
}

tfoConn::~tfoConn() { cancel_(); }

std::shared_ptr<tfoConn> dialTFO(const Executor& ex, std::string network, common::net::IPAddr ip, uint16_t port,
                                 common::sockopt::SocketDialer d) {
  return std::make_shared<tfoConn>(tfoConn::Private{}, ex, std::move(network), std::move(ip), port, std::move(d));
}

Task<Error> tfoConn::Dial(std::span<const std::byte> early) {
  if (Error e = ctx_->Err()) co_return e;
  auto sock_r = common::net::OpenTcpSocket(ex_, ip_.Is4() ? ip::tcp::v4() : ip::tcp::v6());
  if (!sock_r) co_return sock_r.error();
  auto sock = std::move(*sock_r);
  // Only borrowed: sock keeps ownership of the descriptor until it moves into the TcpConn, so each
  // early return before that closes it through sock's destructor.
  int fd = static_cast<int>(sock.native_handle());
  std::string family = std::string("tcp") + (ip_.Is4() ? "4" : "6");
  std::string target = common::net::AddrPort{ip_, port_}.String();
  // Keep-alive, the controls and the local bind all come before the connect, because a control or
  // a source address applied later could not shape the connection request.
  if (Error e = common::sockopt::ApplyKeepAlive(fd, dialer_.keep_alive, dialer_.keep_alive_config)) co_return e;
  if (Error e = common::sockopt::RunControls(dialer_.controls, ctx_, family, target, fd)) co_return e;
  boost::system::error_code ec;
  if (dialer_.local_addr) {
    sock.bind(ip::tcp::endpoint(dialer_.local_addr->addr.ToAsio(), dialer_.local_addr->port), ec);
    if (ec) co_return common::net::FromAsio(ec);
  }
  // The connect is deferred by the kernel until the first send, which carries the data in the SYN.
  if (common::net::sys::FastOpenConnect(fd) != 0) co_return Error::Wrap("setsockopt", Error::FromErrno(errno));
  std::tie(ec) = co_await context::Bind(ctx_, sock.async_connect(ip::tcp::endpoint(ip_.ToAsio(), port_), asio::deferred));
  // When ctx_ ended the wait, ec would only say that the operation was aborted; the context's own
  // error tells a timeout from a Close.
  if (ec) co_return ctx_->IsDone() ? ctx_->Err() : common::net::FromAsio(ec);

  size_t sent = 0;
  if (!early.empty()) {
    // The kernel may take a part: if it accepts 600 of 1000 bytes, the Write below sends the last
    // 400. On EINPROGRESS or EAGAIN sent stays 0 and all of the data goes that way.
    ssize_t n = common::net::sys::Send(fd, early.data(), early.size());
    if (n >= 0) {
      sent = static_cast<size_t>(n);
    } else if (errno != EINPROGRESS && errno != EAGAIN) {
      co_return Error::FromErrno(errno);
    }
  }
  auto conn = common::net::TcpConn::Make(std::move(sock));
  if (sent < early.size()) {
    // The SYN carried no data (no cookie yet): the rest goes once the connection is up.
    IoResult w = co_await conn->Write(early.subspan(sent));
    if (w.err) {
      conn->Close();
      co_return w.err;
    }
  }
  conn_ = conn;
  // Paired with Close: one of the two sees the other's flag, so the connection is always closed.
  established_.store(conn.get(), std::memory_order_seq_cst);
  if (closed_.load(std::memory_order_seq_cst)) conn->Close();
  // The channel holds one message, so the signal is kept even if no Read is waiting yet.
  dialed_.try_send(boost::system::error_code{});
  co_return Error{};
}

Task<IoResult> tfoConn::Write(std::span<const std::byte> data) {
  if (closed_.load()) co_return IoResult{0, ErrClosedPipe()};
  if (common::net::Conn* c = Established()) co_return co_await c->Write(data);
  // Dial has already written whatever the first send left over, so success means all of data was
  // accepted.
  if (Error e = co_await Dial(data)) co_return IoResult{0, e};
  co_return IoResult{data.size(), {}};
}

Task<IoResult> tfoConn::Read(std::span<std::byte> buf) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_.load()) co_return IoResult{0, ErrClosedPipe()};
  common::net::Conn* c = Established();
  if (!c) {
    // as_tuple makes a channel error a plain result instead of an exception. Either side can end
    // the wait, so the result is ignored and the state is checked again below.
    co_await (dialed_.async_receive(asio::as_tuple(asio::use_awaitable)) || ctx_->Done());
    c = Established();
    if (!c || closed_.load()) co_return IoResult{0, Error::UnexpectedEOF()};
  }
  co_return co_await c->Read(buf);
}

Error tfoConn::Close() {
  // Each side stores its own flag before loading the other's, and both use seq_cst; with weaker
  // ordering both loads could return the old value and leave the connection open. If both sides
  // see the flag, the connection's Close simply runs twice.
  closed_.store(true, std::memory_order_seq_cst);
  cancel_();
  if (common::net::Conn* c = established_.load(std::memory_order_seq_cst)) return c->Close();
  return {};
}

common::net::Addr tfoConn::LocalAddr() const {
  common::net::Conn* c = Established();
  return c ? c->LocalAddr() : common::net::Addr::Tcp({});
}

common::net::Addr tfoConn::RemoteAddr() const {
  common::net::Conn* c = Established();
  return c ? c->RemoteAddr() : common::net::Addr::Tcp({});
}

Error tfoConn::SetDeadline(common::net::Deadline d) {
  common::net::Conn* c = Established();
  // Before the dial there is nothing to set: the call succeeds, but the deadline is not remembered
  // for the later connection.
  if (!c) return {};
  if (Error e = c->SetReadDeadline(d)) return e;
  return c->SetWriteDeadline(d);
}

Error tfoConn::SetReadDeadline(common::net::Deadline d) {
  common::net::Conn* c = Established();
  return c ? c->SetReadDeadline(d) : Error{};
}

Error tfoConn::SetWriteDeadline(common::net::Deadline d) {
  common::net::Conn* c = Established();
  return c ? c->SetWriteDeadline(d) : Error{};
}

}  // namespace ferrox::component::dialer
