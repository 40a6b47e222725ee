// Installs one of our senders by its configuration name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "transport/quic/congestion/sender.hpp"

namespace ferrox::transport::quic::congestion {

// The sender for `name` ("bbr", "bbr_zuna_v2", "bbr_zuna_v1", "cubic", "new_reno"; exact match)
// with an initial window of `window` packets (0: 32) on a connection whose initial packet size is
// `packet_size`; nullptr for any other name, which keeps the transport's own controller.
SenderPtr NewSender(std::string_view name, uint32_t window, uint16_t packet_size);
// A connection's sender maker for a configured controller and window (NewSender on each new
// connection); empty for an empty name, which keeps the transport's own controller.
std::function<SenderPtr(uint16_t packet_size)> SenderFor(std::string name, uint32_t window);

}  // namespace ferrox::transport::quic::congestion
