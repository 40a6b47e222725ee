/*
 * Moves one session's packets between its bounded queue and its callers: ReadFrom drains what
 * Offer queued, and WriteTo forwards to the supplied send function. Close ends both.
 */
#include "transport/hysteria/udp_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrox::transport::hysteria {

Task<common::net::PacketConn::ReadFromResult> UdpSession::ReadFrom(std::span<std::byte> buf) {
  auto [ec, pkt] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ReadFromResult{0, {}, Error::New("closed")};
  const size_t n = std::min(buf.size(), pkt.data.size());
  std::copy_n(pkt.data.begin(), n, buf.begin());
  co_return ReadFromResult{n, std::move(pkt.from), {}};
}

Task<IoResult> UdpSession::WriteTo(std::span<const std::byte> data, const common::net::Addr& to) {
  if (closed_) co_return IoResult{0, Error::New("closed")};
  if (auto err = co_await send_(data, to)) co_return IoResult{0, std::move(err)};
  co_return IoResult{data.size(), {}};
}

Error UdpSession::Close() {
  // The exchange lets just the first Close through, so on_close_ runs at most once even when
  // callers race.
  if (closed_.exchange(true)) return {};
  queue_.close();
  if (on_close_) on_close_();
  return {};
}

}  // namespace ferrox::transport::hysteria
