#include "component/dialer/connect_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/asio_error.hpp"
#include "context/asio_bind.hpp"

namespace ferrox::component::dialer {

namespace ip = asio::ip;

// Asio's connect (ConnectEx on the completion port): a failed connect is reported to a select
// for errors, not for writability, so the wait for a writable socket would not see it.
Task<Error> ConnectSocket(const context::ContextPtr& ctx, ip::tcp::socket& sock, const ip::tcp::endpoint& ep,
                          const common::net::IPAddr&) {
  boost::system::error_code ec;
  if (ctx) {
    std::tie(ec) = co_await context::Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (ec == asio::error::operation_aborted && ctx->IsDone()) co_return ctx->Err();
  } else {
    std::tie(ec) = co_await sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  }
  if (ec) co_return Error::Wrap("connect", common::net::FromAsio(ec));
  co_return Error{};
}

}  // namespace ferrox::component::dialer
