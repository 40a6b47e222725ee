// Protocol sniffers: they read a host name from the first bytes or datagrams of a connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "constant/enum_text.hpp"
#include "constant/metadata.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::constant::sniffer {

// The sniffed protocol. (Named `Type` like the inbound kind; this namespace keeps them apart.)
enum class Type : int {
  kTLS = 0,
  kHTTP = 1,
  kQUIC = 2,
};

// "TLS", "HTTP", "QUIC"; "Unknown" otherwise.
std::string_view String(Type t);

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name found in `data`, or why none was.
  virtual Result<std::string> SniffData(std::span<const uint8_t> data) = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Installs a sniffed host into a record.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& host)>;

// A sniffer that needs several datagrams before the host is known.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a UDP session's sender so that the sniffer sees the session's first datagrams.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace ferrox::constant::sniffer

FERROX_FORMAT_AS_STRING(ferrox::constant::sniffer::Type);
