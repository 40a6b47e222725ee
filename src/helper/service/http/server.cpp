#include "helper/service/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/service/http/sessions.hpp"
#include "helper/service/hub/os_error.hpp"

namespace ferrox::helper::service::http {
namespace {

using boost::asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;

[[noreturn]] void BindFailed(int err) {
  std::fprintf(stderr, "error binding to 127.0.0.1:%u: %s\n", unsigned{kHelperPort},
               hub::OsErrorText(err).c_str());
  std::fflush(stderr);
  ::_exit(1);
}

// Created with SOCK_CLOEXEC (Asio sets no close-on-exec flag), and without address reuse.
int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) BindFailed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kHelperPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, kBacklog) < 0) {
    BindFailed(errno);
  }
  return fd;
}

Task<void> ServeConnection(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  // A client that knows it speaks to an HTTP/2 server opens with the preface; anything that
  // stops matching it is HTTP/1.1.
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (seen.size() >= kHttp2Preface.size() || !kHttp2Preface.starts_with(seen)) break;
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(4096), kAwait);
    if (ec) co_return;
    buffer.commit(n);
  }
  std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (seen.starts_with(kHttp2Preface)) {
    co_await ServeHttp2(socket, buffer);
  } else {
    co_await ServeHttp1(socket, buffer);
  }
}

void ConnectionEnded(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    std::fputs("helper: out of memory\n", stderr);
    std::fflush(stderr);
    ::_exit(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper: connection failed: %s\n", e.what());
  }
}

}  // namespace

Task<void> serveRoutes() {
  auto executor = co_await asio::this_coro::executor;
  int listen_fd = Listen();
  tcp::acceptor acceptor(executor, tcp::v4(), listen_fd);
  asio::steady_timer pause(executor);
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (wait_ec) co_return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: let running connections finish before accepting again.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kAwait);
      }
      continue;
    }
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(executor));
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, ServeConnection(std::move(socket)), ConnectionEnded);
  }
}

}  // namespace ferrox::helper::service::http
