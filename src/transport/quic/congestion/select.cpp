/*
 * Maps a configured controller name to a new sender, either at once or through a maker that is run
 * later with the packet size.
 */
#include "transport/quic/congestion/select.hpp"

#include "transport/quic/congestion/bbr.hpp"
#include "transport/quic/congestion/cubic.hpp"

namespace ferrox::transport::quic::congestion {

SenderPtr NewSender(std::string_view name, uint32_t window, uint16_t packet_size) {
  const int64_t packets = window == 0 ? 32 : window;
  const int64_t size = packet_size;
  if (name == "bbr" || name == "bbr_zuna_v2") {
    return std::make_unique<BbrSender>(size, packets * size, 20000 * size);
  }
  // This sender's windows are counted in fixed 1280-byte packets, whatever `packet_size` is.
  if (name == "bbr_zuna_v1") return std::make_unique<Bbr1Sender>(size, packets * 1280, 10000 * 1280);
  if (name == "cubic") return std::make_unique<CubicSender>(false, size, 32 * size, 20000 * size);
  if (name == "new_reno") return std::make_unique<CubicSender>(true, size, 32 * size, 20000 * size);
  return nullptr;
}

// An unknown name still yields a callable maker, which then returns nullptr, so callers must check
// both the function and its result.
std::function<SenderPtr(uint16_t packet_size)> SenderFor(std::string name, uint32_t window) {
  if (name.empty()) return {};
  return [name = std::move(name), window](uint16_t packet_size) { return NewSender(name, window, packet_size); };
}

}  // namespace ferrox::transport::quic::congestion
