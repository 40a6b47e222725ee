/*
 * Holds three prefix lists and answers from them whether a client may connect and whether it may
 * skip authentication. Setters publish a new immutable list through an atomic pointer; checks load
 * the pointer and search that snapshot.
 */
#include "adapter/inbound/auth.hpp"

#include <atomic>
#include <memory>

#include "constant/metadata.hpp"

namespace ferrox::adapter::inbound {

namespace {

using PrefixList = std::shared_ptr<const std::vector<Prefix>>;

struct Lists {
  // Starting with empty lists rather than null pointers lets every reader dereference without a
  // check.
  std::atomic<PrefixList> skip_auth{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> allowed{std::make_shared<const std::vector<Prefix>>()};
  std::atomic<PrefixList> disallowed{std::make_shared<const std::vector<Prefix>>()};
};

Lists& lists() {
  static Lists l;
  return l;
}

std::optional<common::net::IPAddr> IPOf(const common::net::Addr& addr) {
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr) || !scratch.DstIP.IsValid()) return std::nullopt;
  return scratch.DstIP.Unmap();
}

}  // namespace

void SetSkipAuthPrefixes(std::vector<Prefix> p) {
  lists().skip_auth.store(std::make_shared<const std::vector<Prefix>>(std::move(p)));
}
// Returns a copy; the loaded pointer keeps the list alive while it is copied, even if a setter
// replaces it meanwhile.
std::vector<Prefix> SkipAuthPrefixes() { return *lists().skip_auth.load(); }
void SetAllowedIPs(std::vector<Prefix> p) {
  lists().allowed.store(std::make_shared<const std::vector<Prefix>>(std::move(p)));
}
std::vector<Prefix> AllowedIPs() { return *lists().allowed.load(); }
void SetDisAllowedIPs(std::vector<Prefix> p) {
  lists().disallowed.store(std::make_shared<const std::vector<Prefix>>(std::move(p)));
}
std::vector<Prefix> DisAllowedIPs() { return *lists().disallowed.load(); }

bool prefixesContains(const std::vector<Prefix>& prefixes, const common::net::IPAddr& ip) {
  if (prefixes.empty() || !ip.IsValid()) return false;
  const common::net::IPAddr plain = ip.Unmap().WithZone("");
  for (const auto& p : prefixes) {
    if (p.Contains(plain)) return true;
  }
  return false;
}

bool IsRemoteAddrAllowed(const common::net::Addr& addr) {
  auto ip = IPOf(addr);
  if (!ip) return false;
  if (!prefixesContains(*lists().allowed.load(), *ip)) return false;
  return !prefixesContains(*lists().disallowed.load(), *ip);
}

bool SkipAuthRemoteAddr(const common::net::Addr& addr) {
  auto ip = IPOf(addr);
  return ip && prefixesContains(*lists().skip_auth.load(), *ip);
}

}  // namespace ferrox::adapter::inbound
