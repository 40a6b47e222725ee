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

Task<void> SwitchTo(quic::ConnectionPtr conn, uint64_t bytes_per_second) {
  auto ex = conn->GetExecutor();
  co_await asio::co_spawn(
      ex,
      [](quic::ConnectionPtr conn, uint64_t bps) -> Task<void> {
        auto* s = dynamic_cast<SwitchSender*>(conn->Sender());
        if (!s) co_return;
        if (bps > 0) {
          s->Replace(std::make_unique<quic::congestion::BrutalSender>(bps));
        } else {
          s->Replace(quic::congestion::NewSender("bbr", 0, 1252));
        }
      }(std::move(conn), bytes_per_second),
      asio::use_awaitable);
}

}  // namespace ferrox::transport::hysteria
