/*
 * Opens stream sockets on file paths, as a client (Dial) or as a listener that owns the socket
 * file it creates. Both check the path through PathEndpoint before a descriptor is opened. Listen
 * binds, clearing away a dead socket file if one is in the way, sets the file's mode, notes its
 * device and inode, and starts listening in between. Close compares that identity with what is at
 * the path before it removes anything.
 */
#include "common/net/unix_conn.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/net/asio_error.hpp"

#include "common/net/deadline/socket_io.hpp"

namespace ferrox::common::net {

namespace local = asio::local;

namespace {

Addr UnixAddr(const local::stream_protocol::endpoint& ep) { return Addr("unix", ep.path(), 0); }

// Asio throws for a path longer than sun_path; we answer as the kernel would.
Result<local::stream_protocol::endpoint> PathEndpoint(std::string_view path) {
  // One byte is kept for the terminating NUL: with Linux's 108-byte sun_path the longest path is
  // 107 bytes.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error::Wrap(fmt::format("unix {}", path), Error::FromErrno(EINVAL));
  }
  return local::stream_protocol::endpoint(path);
}

// True when `path` is a socket file that refuses connections: its listener is gone.
bool IsDeadSocket(const std::string& path) {
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket is not taken for one and the
  // file stays.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Non-blocking, so the probe can't hang on a listener with a full backlog: that connect fails
  // with another errno than ECONNREFUSED and the socket counts as alive.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no NUL; the zeroed struct and the byte left over supply it.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace

std::shared_ptr<UnixConn> UnixConn::Make(Socket socket) {
  return std::make_shared<UnixConn>(Private{}, std::move(socket));
}

UnixConn::UnixConn(Private, Socket socket) : SocketConn(std::move(socket), UnixAddr) {}

Task<Result<std::shared_ptr<UnixConn>>> UnixConn::Dial(const Executor& ex, std::string_view path) {
  CO_TRY(auto ep, PathEndpoint(path));
  CO_TRY(auto socket, detail::OpenDescriptor<Socket>(ex, local::stream_protocol(), SOCK_STREAM));
  auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::Wrap(fmt::format("dial unix {}", ep.path()), FromAsio(ec));
  co_return Make(std::move(socket));
}

Result<std::shared_ptr<UnixListener>> UnixListener::Listen(const Executor& ex, std::string_view path, mode_t mode) {
  auto ep = TRY(PathEndpoint(path));
  auto acceptor =
      TRY(detail::OpenDescriptor<local::stream_protocol::acceptor>(ex, local::stream_protocol(), SOCK_STREAM));
  // An owned copy, since the file calls need a NUL-terminated string and a string_view promises
  // none.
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
    // Saved first, because the unlink may overwrite errno.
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
  // The identity taken before listen(), which Close needs to know the file as its own.
  l->dev_ = st.st_dev;
  l->ino_ = st.st_ino;
  return l;
}

UnixListener::UnixListener(Private, const Executor& ex, Acceptor acceptor, std::string path)
    : SocketListener(ex, std::move(acceptor), UnixAddr), path_(std::move(path)) {
  local_ = Addr("unix", path_, 0);
}

Error UnixListener::Close() {
  // A second Close gets the error here and returns, so the file is looked at only after the close
  // that succeeded.
  Error err = SocketListener::Close();
  if (err) return err;
  // Only our own file: a later listener may have replaced it at the same path.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  return {};
}

}  // namespace ferrox::common::net
