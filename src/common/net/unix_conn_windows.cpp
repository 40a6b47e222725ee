#include "common/net/unix_conn.hpp"

#include <cerrno>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/net/asio_error.hpp"
#include "common/net/deadline/socket_io.hpp"

// Windows 10 has Unix-domain stream sockets. Their files carry no mode bits (their folder's
// access list decides who connects), and no stale file can be told from a live listener's here: a
// path in use is refused.
namespace ferrox::common::net {

namespace local = asio::local;

namespace {

Addr UnixAddr(const local::stream_protocol::endpoint& ep) { return Addr("unix", ep.path(), 0); }

// Asio throws for a path longer than its address holds; we answer as the system would.
Result<local::stream_protocol::endpoint> PathEndpoint(std::string_view path) {
  if (path.empty() || path.size() >= local::stream_protocol::endpoint().capacity() - sizeof(ADDRESS_FAMILY)) {
    return Error::Wrap(fmt::format("unix {}", path), Error::FromErrno(EINVAL));
  }
  return local::stream_protocol::endpoint(path);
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

Result<std::shared_ptr<UnixListener>> UnixListener::Listen(const Executor& ex, std::string_view path, mode_t) {
  auto ep = TRY(PathEndpoint(path));
  auto acceptor =
      TRY(detail::OpenDescriptor<local::stream_protocol::acceptor>(ex, local::stream_protocol(), SOCK_STREAM));
  const std::string file(path);
  boost::system::error_code ec;
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    if (ec != asio::error::address_in_use) std::filesystem::remove(file, ignored);
    return Error::Wrap(fmt::format("listen unix {}", file), FromAsio(ec));
  }
  return std::make_shared<UnixListener>(Private{}, ex, std::move(acceptor), file);
}

UnixListener::UnixListener(Private, const Executor& ex, Acceptor acceptor, std::string path)
    : SocketListener(ex, std::move(acceptor), UnixAddr), path_(std::move(path)) {
  local_ = Addr("unix", path_, 0);
}

Error UnixListener::Close() {
  Error err = SocketListener::Close();
  if (err) return err;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  return {};
}

}  // namespace ferrox::common::net
