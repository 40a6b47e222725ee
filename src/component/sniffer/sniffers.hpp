// The sniffer objects the dispatcher holds: each knows its protocol, network and ports, and reads
// a host from the first bytes of a connection (TLS, HTTP) or wraps a UDP session's sender to watch
// its first datagrams (QUIC).
#pragma once

#include <memory>
#include <string>

#include "common/utils/ranges.hpp"
#include "constant/sniffer/sniffer.hpp"

namespace ferrox::component::sniffer {

using constant::NetWork;
using constant::sniffer::Type;
using PortRanges = common::utils::IntRanges<uint16_t>;

// "unsupported sniffer".
const Error& ErrUnsupportedSniffer();

// The ports and network every sniffer carries.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(PortRanges ports, NetWork network) : ports_(std::move(ports)), network_(network) {}
  NetWork SupportNetwork() const override { return network_; }
  // True when no ports are configured or one range holds `port`.
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }

 private:
  PortRanges ports_;
  NetWork network_;
};

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::kTCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) override;
};

class HTTPSniffer final : public BaseSniffer {
 public:
  // `version`: 0 reads as "http1", 1 as "http2"; the dispatcher always makes version 0.
  explicit HTTPSniffer(PortRanges ports, int version = 0)
      : BaseSniffer(std::move(ports), NetWork::kTCP), version_(version) {}
  std::string Protocol() const override;
  Result<std::string> SniffData(std::span<const uint8_t> data) override;

 private:
  int version_;
};

class QuicSniffer final : public BaseSniffer, public constant::sniffer::MultiPacketSniffer {
 public:
  explicit QuicSniffer(PortRanges ports) : BaseSniffer(std::move(ports), NetWork::kUDP) {}
  std::string Protocol() const override { return "quic"; }
  // A QUIC ClientHello spans datagrams: only the wrapped sender sniffs.
  Result<std::string> SniffData(std::span<const uint8_t>) override { return ErrUnsupportedSniffer(); }
  constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender,
                                          constant::sniffer::ReplaceDomain replace) override;
};

struct SnifferConfig {
  bool OverrideDest = false;
  PortRanges Ports;  // empty: the protocol's default port
};

// The sniffer of `type` with the configured ports (or its default port), or "unsupported
// sniffer".
Result<constant::sniffer::SnifferPtr> NewSniffer(Type type, const SnifferConfig& config);

}  // namespace ferrox::component::sniffer
