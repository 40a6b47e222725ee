// Addr: a network name and an address, as endpoints of connections report them.
#pragma once

#include <string>
#include <variant>

#include "common/net/netip.hpp"

namespace ferrox::common::net {

class Addr {
 public:
  Addr() = default;
  // An IP endpoint ("tcp", "udp", "tcp4" …).
  Addr(std::string network, AddrPort ap) : network_(std::move(network)), value_(std::move(ap)) {}
  // A domain endpoint, or a name such as "pipe" (port 0 and empty host: the name alone).
  Addr(std::string network, std::string host, uint16_t port)
      : network_(std::move(network)), value_(Domain{std::move(host), port}) {}

  static Addr Tcp(AddrPort ap) { return Addr("tcp", std::move(ap)); }
  static Addr Udp(AddrPort ap) { return Addr("udp", std::move(ap)); }

  bool IsEmpty() const { return std::holds_alternative<std::monostate>(value_); }
  const std::string& Network() const { return network_.str(); }
  // The IP endpoint, when this is one.
  const AddrPort* IP() const { return std::get_if<AddrPort>(&value_); }
  bool IsDomain() const { return std::holds_alternative<Domain>(value_); }
  // The host of a domain endpoint (or the name of a named one); empty for IP endpoints.
  const std::string& Host() const;
  uint16_t Port() const;
  // "1.2.3.4:80", "[::1]:443", "example.com:80"; a domain endpoint with port 0 prints its host
  // alone, and with an empty host too its network name ("pipe"); the empty Addr prints "<nil>".
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  struct Domain {
    std::string host;
    uint16_t port = 0;
    friend bool operator==(const Domain&, const Domain&) = default;
  };
  SharedText network_;  // "tcp", "udp" … take no allocation
  std::variant<std::monostate, AddrPort, Domain> value_;
};

}  // namespace ferrox::common::net

template <>
struct fmt::formatter<ferrox::common::net::Addr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrox::common::net::Addr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.String(), ctx);
  }
};
