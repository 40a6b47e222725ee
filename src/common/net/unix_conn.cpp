#include "common/net/unix_conn.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/append.hpp>

#include "common/net/socket_io.hpp"

namespace ferrox::common::net {

namespace local = asio::local;

namespace {

Addr UnixAddr(const local::stream_protocol::endpoint& ep) { return Addr("unix", ep.path(), 0); }

// Asio throws for a path longer than sun_path; we answer as the kernel would.
Result<local::stream_protocol::endpoint> Endpoint(std::string_view path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error::Wrap(fmt::format("unix {}", path), Error::FromErrno(EINVAL));
  }
  return local::stream_protocol::endpoint(path);
}

// True when `path` is a socket file that refuses connections: its listener is gone.
bool IsDeadSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

std::shared_ptr<UnixConn> UnixConn::Make(Socket socket) {
  return std::make_shared<UnixConn>(Private{}, std::move(socket));
}

UnixConn::UnixConn(Private, Socket socket)
    : ex_(socket.get_executor()), socket_(std::move(socket)), io_(std::make_shared<detail::DeadlineIo>(ex_)),
      fd_(socket_.native_handle()) {
  boost::system::error_code ec;
  auto local = socket_.local_endpoint(ec);
  if (!ec) local_ = UnixAddr(local);
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_ = UnixAddr(remote);
}

Task<Result<std::shared_ptr<UnixConn>>> UnixConn::Dial(const Executor& ex, std::string_view path) {
  CO_TRY(auto ep, Endpoint(path));
  CO_TRY(auto socket, detail::OpenDescriptor<Socket>(ex, local::stream_protocol(), SOCK_STREAM));
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::Wrap(fmt::format("dial unix {}", ep.path()), FromAsio(ec));
  co_return Make(std::move(socket));
}

Task<IoResult> UnixConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  auto self = shared_from_this();  // the socket must outlive the operation
  co_return co_await io_->Run(detail::DeadlineIo::kRead, [&](auto handler) {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
  });
}

Task<IoResult> UnixConn::Write(std::span<const std::byte> data) {
  auto self = shared_from_this();
  size_t total = 0;
  while (total < data.size()) {
    auto rest = data.subspan(total);
    IoResult r = co_await io_->Run(detail::DeadlineIo::kWrite, [&](auto handler) {
      socket_.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(handler));
    });
    total += r.n;
    if (r.err) co_return IoResult{total, r.err};
  }
  co_return IoResult{total, {}};
}

Error UnixConn::CloseWrite() {
  return io_->Locked([this](bool closed) -> Error {
    if (closed) return Error::Closed();
    boost::system::error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    return FromAsio(ec);
  });
}

Error UnixConn::Close() { return detail::CloseOnce(*io_, socket_); }

Error UnixConn::SetReadDeadline(Deadline d) { return detail::SetDirectionDeadline(*io_, detail::DeadlineIo::kRead, d); }

Error UnixConn::SetWriteDeadline(Deadline d) {
  return detail::SetDirectionDeadline(*io_, detail::DeadlineIo::kWrite, d);
}

int UnixConn::NativeHandle() const { return detail::OpenDescriptorOf(*io_, fd_); }

Result<std::shared_ptr<UnixListener>> UnixListener::Listen(const Executor& ex, std::string_view path, mode_t mode) {
  auto ep = TRY(Endpoint(path));
  auto acceptor =
      TRY(detail::OpenDescriptor<local::stream_protocol::acceptor>(ex, local::stream_protocol(), SOCK_STREAM));
  const std::string file(path);
  auto fail = [&](int err) { return Error::Wrap(fmt::format("listen unix {}", file), Error::FromErrno(err)); };
  boost::system::error_code ec;
  acceptor.bind(ep, ec);
  if (ec == asio::error::address_in_use && IsDeadSocket(file)) {
    ::unlink(file.c_str());
    ec.clear();
    acceptor.bind(ep, ec);
  }
  if (ec) return Error::Wrap(fmt::format("listen unix {}", file), FromAsio(ec));
  // The bits are set before listen(): until then a connect is refused, so nobody gets in under
  // the umask's looser bits.
  struct stat st {};
  if (::chmod(file.c_str(), mode) != 0 || ::lstat(file.c_str(), &st) != 0) {
    int err = errno;
    ::unlink(file.c_str());
    return fail(err);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ::unlink(file.c_str());
    return Error::Wrap(fmt::format("listen unix {}", file), FromAsio(ec));
  }
  auto l = std::make_shared<UnixListener>(Private{}, ex, std::move(acceptor), file);
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  return l;
}

UnixListener::UnixListener(Private, const Executor& ex, local::stream_protocol::acceptor acceptor, std::string path)
    : ex_(ex), acceptor_(std::move(acceptor)), io_(std::make_shared<detail::DeadlineIo>(ex)), path_(std::move(path)),
      local_("unix", path_, 0) {}

Task<Result<ConnPtr>> UnixListener::AcceptOn(Executor ex) {
  for (;;) {
    // accept4 straight on the descriptor: Asio's accept cannot set close-on-exec atomically.
    auto accepted = io_->Locked([this](bool closed) -> Result<int> {
      if (closed) return Error::Closed();
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) return fd;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return -1;
      return Error::FromErrno(errno);
    });
    if (!accepted) co_return accepted.error();
    if (*accepted >= 0) {
      auto socket = detail::AdoptDescriptor<UnixConn::Socket>(ex, local::stream_protocol(), *accepted);
      if (!socket) co_return socket.error();
      co_return ConnPtr(UnixConn::Make(std::move(*socket)));
    }
    IoResult waited = co_await io_->Run(detail::DeadlineIo::kRead, [this](auto handler) {
      acceptor_.async_wait(local::stream_protocol::acceptor::wait_read, asio::append(std::move(handler), size_t{0}));
    });
    if (waited.err) co_return waited.err;
  }
}

Error UnixListener::Close() {
  Error err = detail::CloseOnce(*io_, acceptor_);
  if (err) return err;
  // Only our own file: a later listener may have replaced it at the same path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  return {};
}

}  // namespace ferrox::common::net
