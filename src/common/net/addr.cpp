#include "common/net/addr.hpp"

namespace ferrox::common::net {

const std::string& Addr::Host() const {
  static const std::string kEmpty;
  if (const auto* d = std::get_if<Domain>(&value_)) return d->host;
  return kEmpty;
}

uint16_t Addr::Port() const {
  if (const auto* ap = std::get_if<AddrPort>(&value_)) return ap->port;
  if (const auto* d = std::get_if<Domain>(&value_)) return d->port;
  return 0;
}

std::string Addr::String() const {
  if (const auto* ap = std::get_if<AddrPort>(&value_)) return ap->String();
  if (const auto* d = std::get_if<Domain>(&value_)) {
    // Named endpoints (a pipe, a socket path) carry no port and print as their name.
    if (d->port == 0) return d->host.empty() ? network_.str() : d->host;
    return JoinHostPort(d->host, std::to_string(d->port));
  }
  return "<nil>";
}

}  // namespace ferrox::common::net
