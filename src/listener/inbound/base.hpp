// What every named inbound shares: the validated base keys, the expansion of the listen address
// and the port list into the address list, the three additions, the authentication store chosen
// by `users`, and the sockets an entry opened, closed together.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "adapter/inbound/addition.hpp"
#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "common/utils/ranges.hpp"
#include "listener/auth/auth.hpp"
#include "listener/inbound/option.hpp"

namespace ferrox::listener::inbound {

struct Base {
  std::string name;
  common::net::IPAddr listenAddr;
  std::vector<common::utils::Range<uint16_t>> ports;

  // Every address the entry listens on, joined by ",": the listen IP with each port of each range
  // in the order written (repeats kept); port 0 when no port is given.
  std::string RawAddress() const;
  std::vector<std::string> Addresses() const;
};

// Writes the "0.0.0.0" default into an empty `listen` of the record, then parses it (an IP
// literal; host names are refused) and the port list.
Result<Base> NewBase(BaseOption& option);

// WithInName(name), WithSpecialRules(rule), WithSpecialProxy(proxy), in this order.
std::vector<adapter::inbound::Addition> Additions(const BaseOption& option);

// NewBase for the entry of a protocol server, which then writes what the server's record derives
// from the base keys: Enable, and the address list (RawAddress) as Listen.
template <typename Record>
Result<Base> NewEntryBase(ServerOption<Record>& option) {
  Base base = TRY(NewBase(option.Base));
  option.Server.Enable = true;
  option.Server.Listen = base.RawAddress();
  return base;
}

// Absent: the default store (top-level users, LAN gate). Empty: no authentication. Filled: a
// private store over those users.
auth::AuthStorePtr GetAuthStore(const AuthUsers& users);

// The sockets an entry opened, in the order opened, closed all at once.
class Opened {
 public:
  void Add(bool tcp, std::string scheme, std::function<std::string()> address, std::function<Error()> close);
  // The bound addresses of the TCP side (each behind its scheme, when one was given), then of the
  // UDP side when `with_udp`.
  std::string Address(bool with_udp) const;
  // TCP sockets first ("close <tcp_label> listener %s err: %w"), then UDP ones ("close udp
  // listener %s err: %w"); every socket is closed whatever fails; the failures joined.
  Error Close(std::string_view tcp_label = "tcp");
  bool empty() const { return items_.empty(); }

 private:
  struct Item {
    bool tcp;
    std::string scheme;
    std::function<std::string()> address;
    std::function<Error()> close;
  };
  std::vector<Item> items_;
};

}  // namespace ferrox::listener::inbound
