/*
 * Lets a running connection exchange its congestion controller. SwitchableSenders wraps a cubic
 * sender in a SwitchSender, and SwitchTo later replaces the wrapped one.
 */
#include "transport/hysteria/switch_sender.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "transport/quic/congestion/brutal.hpp"
#include "transport/quic/congestion/select.hpp"

namespace ferrox::transport::hysteria {

quic::SenderFactory SwitchableSenders() {
  return [](uint16_t packet_size) -> quic::congestion::SenderPtr {
    return std::make_unique<SwitchSender>(quic::congestion::NewSender("cubic", 0, packet_size));
  };
}

Task<void> SwitchTo(quic::ConnectionPtr conn, uint64_t bytes_per_second, uint32_t bbr_window) {
  auto ex = conn->GetExecutor();
  // The swap runs on the connection's executor, where its sender is used. The lambda captures
  // nothing and takes parameters, so the coroutine owns what it needs.
  co_await asio::co_spawn(
      ex,
      [](quic::ConnectionPtr conn, uint64_t bps, uint32_t window) -> Task<void> {
        // A connection made with another sender factory is left unchanged.
        auto* s = dynamic_cast<SwitchSender*>(conn->Sender());
        if (!s) co_return;
        if (bps > 0) {
          s->Replace(std::make_unique<quic::congestion::BrutalSender>(bps));
        } else {
          s->Replace(quic::congestion::NewSender("bbr", window, 1252));
        }
      }(std::move(conn), bytes_per_second, bbr_window),
      asio::use_awaitable);
}

}  // namespace ferrox::transport::hysteria
