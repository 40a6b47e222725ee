/*
 * Turns the options shared by the named inbounds into parsed addresses, connection additions and
 * an authentication store, and keeps track of the sockets an entry has opened. NewBase validates
 * the keys once; the address list is then built from its result on demand. Opened knows sockets
 * only through the callbacks it was given.
 */
#include "listener/inbound/base.hpp"

#include <fmt/format.h>

namespace ferrox::listener::inbound {

Result<Base> NewBase(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  Base b;
  b.name = option.NameStr;
  b.listenAddr = TRY(common::net::IPAddr::Parse(option.Listen));
  auto ranges = TRY(common::utils::NewUnsignedRanges<uint16_t>(option.Port));
  b.ports = ranges.Ranges();
  return b;
}

std::vector<std::string> Base::Addresses() const {
  const std::string host = listenAddr.String();
  auto join = [&](uint16_t port) {
    // A colon in the host means IPv6, which needs brackets: "::1" with port 80 becomes "[::1]:80".
    return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port) : fmt::format("[{}]:{}", host, port);
  };
  std::vector<std::string> out;
  if (ports.empty()) {
    out.push_back(join(0));
    return out;
  }
  for (const auto& r : ports) {
    // The counter is wider than a port on purpose: a 16-bit one would wrap from 65535 to 0, and a
    // range ending there would never finish.
    for (uint32_t p = r.Start(); p <= r.End(); ++p) out.push_back(join(static_cast<uint16_t>(p)));
  }
  return out;
}

std::string Base::RawAddress() const { return fmt::format("{}", fmt::join(Addresses(), ",")); }

std::vector<adapter::inbound::Addition> Additions(const BaseOption& option) {
  return {adapter::inbound::WithInName(option.NameStr), adapter::inbound::WithSpecialRules(option.SpecialRules),
          adapter::inbound::WithSpecialProxy(option.SpecialProxy)};
}

auth::AuthStorePtr GetAuthStore(const AuthUsers& users) {
  if (!users) return auth::DefaultAuthStore();
  if (users->empty()) return auth::NilAuthStore();
  std::vector<component::auth::AuthUser> list;
  list.reserve(users->size());
  for (const auto& u : *users) list.push_back({u.Username, u.Password});
  return auth::NewAuthStore(component::auth::NewAuthenticator(list));
}

void Opened::Add(bool tcp, std::string scheme, std::function<std::string()> address, std::function<Error()> close) {
  items_.push_back({tcp, std::move(scheme), std::move(address), std::move(close)});
}

std::string Opened::Address(bool with_udp) const {
  std::vector<std::string> parts;
  for (bool tcp : {true, false}) {
    if (!tcp && !with_udp) break;
    for (const auto& it : items_) {
      if (it.tcp == tcp) parts.push_back(it.scheme + it.address());
    }
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

Error Opened::Close(std::string_view tcp_label) {
  std::vector<Error> errs;
  for (bool tcp : {true, false}) {
    for (const auto& it : items_) {
      if (it.tcp != tcp) continue;
      if (Error e = it.close()) {
        // The address is asked for after the close attempt, so the address callback must still
        // work then.
        errs.push_back(Error::WrapText(
            fmt::format("close {} listener {} err: {}", tcp ? tcp_label : "udp", it.address(), e.Message()), e));
      }
    }
  }
  // Entries whose close failed are dropped too, so a second Close does not retry them.
  items_.clear();
  return Error::Join(errs);
}

}  // namespace ferrox::listener::inbound
