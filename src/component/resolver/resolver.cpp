/*
 * Turns host names into addresses from the hosts table, from the text itself when it is an IP
 * literal, or from a resolver. The Lookup functions return whole lists; the Resolve functions for
 * addresses run one of them and pick a random member through PickOne or PickFamily.
 * LookupAddressText predicts the same outcome without suspending, so its checks have to stay in
 * step with the three lookups. The DNS state sits in one slot that PublishDns replaces, while
 * SystemResolver is a separate fallback.
 */
#include "component/resolver/resolver.hpp"

#include "component/resolver/host_value.hpp"
#include "component/resolver/random.hpp"
#include "constant/settings.hpp"

namespace ferrox::component::resolver {

const Error& ErrIPNotFound() {
  static const Error e = Error::Sentinel("couldn't find ip");
  return e;
}
const Error& ErrIPVersion() {
  static const Error e = Error::Sentinel("ip version error");
  return e;
}
const Error& ErrIPv6Disabled() {
  static const Error e = Error::Sentinel("ipv6 disabled");
  return e;
}

Slot<Resolver> SystemResolver;

namespace {

// Starts with an empty state instead of a null pointer, because callers dereference CurrentDns()
// without a check.
Slot<const DnsState> g_dns{std::make_shared<const DnsState>()};

bool Usable(const std::shared_ptr<Resolver>& r) { return r && r->Invalid(); }

// The resolver that answers when the caller's is not usable.
std::shared_ptr<Resolver> Pick(const std::shared_ptr<Resolver>& r) {
  return Usable(r) ? r : SystemResolver.Load();
}

// The addresses of the hosts entry for `host`, aliases followed; nullopt on a miss.
std::optional<IPList> HostsStep(const std::string& host) {
  auto hit = CurrentDns()->hosts.Search(host, false);
  if (!hit.found || !hit.value) return std::nullopt;
  return std::move(hit.value->IPs);
}

// "couldn't find ip: <host>", still matching the sentinel.
Error NotFoundFor(const std::string& host) {
  return Error::WrapText(fmt::format("{}: {}", ErrIPNotFound().Message(), host), ErrIPNotFound());
}

}  // namespace

DnsStatePtr CurrentDns() { return g_dns.Load(); }

void PublishDns(DnsStatePtr state) { g_dns.Store(std::move(state)); }

Task<Result<IPList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  if (auto ips = HostsStep(host)) {
    IPList v4;
    for (const auto& ip : *ips) {
      if (ip.Is4()) v4.push_back(ip);
    }
    // A hosts entry with no IPv4 address does not end the lookup: a name mapped only to ::1 still
    // goes on to the resolver.
    if (!v4.empty()) co_return v4;
  }
  if (auto ip = IPAddr::TryParse(host)) {
    IPAddr u = ip->Unmap();
    if (u.Is4()) co_return IPList{u};
    co_return ErrIPVersion();
  }
  auto res = Pick(r);
  if (!res) co_return ErrIPNotFound();
  co_return co_await res->LookupIPv4(std::move(ctx), std::move(host));
}

Task<Result<IPList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  // Tested before the hosts table, so with IPv6 off not even a hosts entry answers.
  if (!constant::ReadSettings([](const constant::Settings& s) { return s.ipv6; })) co_return ErrIPv6Disabled();
  if (auto ips = HostsStep(host)) {
    IPList v6;
    for (const auto& ip : *ips) {
      if (!ip.Is4()) v6.push_back(ip);
    }
    if (!v6.empty()) co_return v6;
  }
  if (auto ip = IPAddr::TryParse(host)) {
    if (ip->Unmap().Is4()) co_return ErrIPVersion();
    co_return IPList{*ip};
  }
  auto res = Pick(r);
  if (!res) co_return ErrIPNotFound();
  co_return co_await res->LookupIPv6(std::move(ctx), std::move(host));
}

Task<Result<IPList>> LookupIPWithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  if (auto ips = HostsStep(host)) co_return std::move(*ips);
  const bool v6_off = !constant::ReadSettings([](const constant::Settings& s) { return s.ipv6; });
  // A usable resolver is asked before the text is parsed, so it receives IP literals too.
  if (Usable(r)) {
    if (v6_off) co_return co_await r->LookupIPv4(std::move(ctx), std::move(host));
    co_return co_await r->LookupIP(std::move(ctx), std::move(host));
  }
  // `r` is not usable at this point, so this call ends at the literal or at the system resolver.
  if (v6_off) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  if (auto ip = IPAddr::TryParse(host)) co_return IPList{ip->Unmap()};
  auto sys = SystemResolver.Load();
  if (!sys) co_return ErrIPNotFound();
  co_return co_await sys->LookupIP(std::move(ctx), std::move(host));
}

std::optional<Result<IPAddr>> LookupAddressText(const IPAddr& ip, int family, const std::shared_ptr<Resolver>& r) {
  const bool v6_on = constant::ReadSettings([](const constant::Settings& s) { return s.ipv6; });
  if (family == 6 && !v6_on) return Result<IPAddr>(ErrIPv6Disabled());
  // An entry may map the text to other addresses, so the full lookup has to choose.
  if (HostsStep(ip.String())) return std::nullopt;
  // The text parses back into `ip` itself.
  IPAddr plain = ip.Unmap();
  if (family == 6) {
    if (plain.Is4()) return Result<IPAddr>(ErrIPVersion());
    return Result<IPAddr>(ip);
  }
  // LookupIPWithResolver would hand the literal to `r`, whose answer cannot be known here.
  if (family == 0 && Usable(r)) return std::nullopt;
  // With IPv6 off, family 0 behaves as an IPv4 lookup: 2001:db8::1 gives ErrIPVersion.
  if (family == 4 || !v6_on) {
    if (plain.Is4()) return Result<IPAddr>(std::move(plain));
    return Result<IPAddr>(ErrIPVersion());
  }
  return Result<IPAddr>(std::move(plain));
}

namespace {

// `host` is a reference into the caller's coroutine frame, so callers must await this task before
// they return. The lookup already has its own copy.
Task<Result<IPAddr>> PickOne(Task<Result<IPList>> lookup, const std::string& host) {
  auto ips = co_await std::move(lookup);
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return NotFoundFor(host);
  co_return (*ips)[RandIndex(ips->size())];
}

Task<Result<IPAddr>> PickFamily(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r, bool prefer6) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return ips.error();
  if (ips->empty()) co_return NotFoundFor(host);
  IPList v4, other;
  // Unmapping only decides the list; the address is kept in the form the lookup gave.
  for (const auto& ip : *ips) (ip.Unmap().Is4() ? v4 : other).push_back(ip);
  const IPList& first = prefer6 ? other : v4;
  const IPList& second = prefer6 ? v4 : other;
  const IPList& from = first.empty() ? second : first;
  co_return from[RandIndex(from.size())];
}

}  // namespace

Task<Result<IPAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  co_return co_await PickOne(LookupIPv4WithResolver(std::move(ctx), host, std::move(r)), host);
}

Task<Result<IPAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  co_return co_await PickOne(LookupIPv6WithResolver(std::move(ctx), host, std::move(r)), host);
}

Task<Result<IPAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  co_return co_await PickFamily(std::move(ctx), std::move(host), std::move(r), false);
}

Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r) {
  co_return co_await PickFamily(std::move(ctx), std::move(host), std::move(r), true);
}

Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                          std::shared_ptr<Resolver> r) {
  auto res = Pick(r);
  if (!res) co_return ErrIPNotFound();
  co_return co_await res->ResolveECH(std::move(ctx), std::move(host));
}

std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) {
  // Holding the enhancer here keeps it alive through the call even if the state is replaced.
  if (auto e = CurrentDns()->enhancer) return e->FindHostByIP(ip);
  return {"", false};
}

}  // namespace ferrox::component::resolver
