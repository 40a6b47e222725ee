/*
 * Builds the sniffer for a protocol and connects it to its parser. TLS and HTTP sniffers pass the
 * bytes straight to the stateless functions, while the QUIC one wraps a sender, whose object then
 * holds the sniffing state.
 */
#include "component/sniffer/sniffers.hpp"

#include "component/sniffer/quic_sender.hpp"
#include "component/sniffer/sniff.hpp"

namespace ferrox::component::sniffer {
namespace {

// An empty set would make SupportPort accept every port, so it is replaced by the single-port
// range [port, port].
PortRanges OrDefault(const PortRanges& configured, uint16_t port) {
  if (configured.size() != 0) return configured;
  return PortRanges({common::utils::Range<uint16_t>(port, port)});
}

}  // namespace

const Error& ErrUnsupportedSniffer() {
  static const Error e = Error::Sentinel("unsupported sniffer");
  return e;
}

Result<std::string> TLSSniffer::SniffData(std::span<const uint8_t> data) { return SniffTLS(data); }

std::string HTTPSniffer::Protocol() const {
  switch (version_) {
    case 0:
      return "http1";
    case 1:
      return "http2";
    default:
      return "unknown";
  }
}

Result<std::string> HTTPSniffer::SniffData(std::span<const uint8_t> data) { return SniffHTTP(data); }

constant::PacketSenderPtr QuicSniffer::WrapperSender(constant::PacketSenderPtr sender,
                                                     constant::sniffer::ReplaceDomain replace) {
  // Each call makes a new wrapper, so reassembly state is not shared between senders.
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

Result<constant::sniffer::SnifferPtr> NewSniffer(Type type, const SnifferConfig& config) {
  switch (type) {
    case Type::kTLS:
      return constant::sniffer::SnifferPtr(std::make_shared<TLSSniffer>(OrDefault(config.Ports, 443)));
    case Type::kHTTP:
      return constant::sniffer::SnifferPtr(std::make_shared<HTTPSniffer>(OrDefault(config.Ports, 80)));
    case Type::kQUIC:
      return constant::sniffer::SnifferPtr(std::make_shared<QuicSniffer>(OrDefault(config.Ports, 443)));
  }
  // Reached only by a Type value outside the three cases above.
  return ErrUnsupportedSniffer();
}

}  // namespace ferrox::component::sniffer
