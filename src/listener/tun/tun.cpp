/*
 * Turns the tunnel configuration into a running listener and later takes it down again. New parses
 * the route filters and DNS hijack entries first, while nothing is held yet, then builds the
 * handler, the interface monitor and finder, the device, the routes and finally the packet stack,
 * storing what it acquires in the listener as it goes. Close relies on those stored members to
 * undo a complete or half-finished start, so a new step must record its result before a later one
 * can fail. The interface finder and the routing mark live in process-wide slots, which are
 * claimed and released by compare-and-swap so that listeners don't overwrite each other.
 */
#include "listener/tun/tun.hpp"

#include <charconv>

#include "base/clock.hpp"
#include "component/dialer/settings.hpp"
#include "component/iface/iface.hpp"
#include "component/loopback/detector.hpp"
#include "component/resolver/dns_blacklist.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"

namespace ferrox::listener::tun {

namespace {

using common::net::IPAddr;

// Upper bound on the tries in OpenDevice; it must stay at least 1, or its placeholder error would
// be returned without an attempt.
constexpr int kDeviceAttempts = 3;

// Reads an unsigned 32-bit number whose prefix picks the base: "0x1F" is 31, "0b101" is 5, "0o17"
// and "017" are both 15. A lone "0" has no second character and stays decimal.
Result<uint32_t> ParseRangeNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    // Setting bit 0x20 folds an upper-case letter to lower case, so "0X" works like "0x"; digits
    // already have that bit and are unchanged.
    const char k = static_cast<char>(text[1] | 0x20);
    base = k == 'x' ? 16 : k == 'o' ? 8 : k == 'b' ? 2 : 8;
    text.remove_prefix(k == 'x' || k == 'o' || k == 'b' ? 2 : 1);
  }
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // The whole text must be consumed: "12a" stops early, "08" has no octal digit after its prefix,
  // "0x" leaves nothing, and a value above 4294967295 sets ec. Each of these is an error.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return Error::Format("invalid number {}", text);
  }
  return v;
}

// Hardware addresses in the one form the packet filter is given: "aa:bb:cc:dd:ee:ff".
Result<std::vector<std::string>> ParseMacs(const std::optional<std::vector<std::string>>& list, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& mac : list.value_or(std::vector<std::string>{})) {
    unsigned b[6];
    char tail;
    // The trailing %c makes a longer text fail: exactly six conversions means nothing followed the
    // last byte, while "aa:bb:cc:dd:ee:ff0" yields seven. One-digit bytes are accepted and padded
    // below, so "A:b:c:d:e:f" becomes "0a:0b:0c:0d:0e:0f".
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6) {
      return Error::Wrap(std::string(what), Error::Format("invalid hardware address {}", mac));
    }
    out.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]));
  }
  return out;
}

// Space-separated in brackets for the address string built in New; an empty list gives "[]".
std::string PrefixList(const std::vector<common::net::Prefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i].String();
  return out + "]";
}

// Appends to v4 and v6 in list order without removing duplicates; an unset list counts as empty.
void SplitByFamily(std::initializer_list<const std::optional<std::vector<Prefix>>*> lists, std::vector<Prefix>& v4,
                   std::vector<Prefix>& v6) {
  for (const auto* l : lists) {
    for (const Prefix& p : l->value_or(std::vector<Prefix>{})) (p.Addr().Is4() ? v4 : v6).push_back(p);
  }
}

// The route filters, parsed before anything is set up so that a bad one fails the listener alone:
// each single id is a one-value range, followed by the parsed range texts.
Result<platform::tun::RouteOptions> ParseRouteFilters(const config::TunOptions& o) {
  using Ranges = std::vector<platform::tun::IdRange>;
  // `bits` is the width of the id, 32 for user ids and 16 for ports, and applies to the range
  // texts only. Id 1000 with the text "2000:2999" gives {1000,1000}, {2000,2999}.
  auto ids_and_ranges = [](const auto& ids, const std::optional<std::vector<std::string>>& texts, int bits,
                           const char* what) -> Result<Ranges> {
    Ranges out;
    for (auto id : ids.value_or(std::decay_t<decltype(*ids)>{})) out.emplace_back(id, id);
    auto parsed = ParseRanges(texts.value_or(std::vector<std::string>{}), bits);
    if (!parsed) return Error::Wrap(what, parsed.error());
    out.insert(out.end(), parsed->begin(), parsed->end());
    return out;
  };
  platform::tun::RouteOptions ro;
  ro.include_uid = TRY(ids_and_ranges(o.IncludeUID, o.IncludeUIDRange, 32, "parse include_uid_range"));
  ro.exclude_uid = TRY(ids_and_ranges(o.ExcludeUID, o.ExcludeUIDRange, 32, "parse exclude_uid_range"));
  ro.exclude_src_port =
      TRY(ids_and_ranges(o.ExcludeSrcPort, o.ExcludeSrcPortRange, 16, "parse exclude_src_port_range"));
  ro.exclude_dst_port =
      TRY(ids_and_ranges(o.ExcludeDstPort, o.ExcludeDstPortRange, 16, "parse exclude_dst_port_range"));
  ro.include_mac = TRY(ParseMacs(o.IncludeMACAddress, "parse include_mac_address"));
  ro.exclude_mac = TRY(ParseMacs(o.ExcludeMACAddress, "parse exclude_mac_address"));
  return ro;
}

// The rest of the route options beside the parsed filters.
void FillRouteOptions(platform::tun::RouteOptions& ro, const config::TunOptions& o) {
  // Zero in the configuration means not set, here and for the rule priority and marks below, so 0
  // can't be chosen explicitly.
  ro.table = o.IPRoute2TableIndex == 0 ? 2022 : static_cast<int>(o.IPRoute2TableIndex);
  ro.rule_priority = o.IPRoute2RuleIndex == 0 ? 9000 : static_cast<int>(o.IPRoute2RuleIndex);
  SplitByFamily({&o.RouteAddress, &o.Inet4RouteAddress, &o.Inet6RouteAddress}, ro.inet4_routes, ro.inet6_routes);
  SplitByFamily({&o.RouteExcludeAddress, &o.Inet4RouteExcludeAddress, &o.Inet6RouteExcludeAddress}, ro.inet4_exclude,
                ro.inet6_exclude);
  ro.include_interface = o.IncludeInterface.value_or(std::vector<std::string>{});
  ro.exclude_interface = o.ExcludeInterface.value_or(std::vector<std::string>{});
  ro.strict_route = o.StrictRoute;
  // Hardware addresses taken carry the input mark, those left alone the output mark (the one
  // that keeps the engine's own traffic on the main table too).
  ro.include_mac_mark = o.AutoRedirectInputMark == 0 ? 8227 : o.AutoRedirectInputMark;
  ro.exclude_mac_mark = o.AutoRedirectOutputMark == 0 ? 8228 : o.AutoRedirectOutputMark;
}

// Opens the device, trying again while an attempt fails only after a second or more (the system
// was slow to set it up).
Result<std::unique_ptr<platform::tun::Device>> OpenDevice(const platform::tun::DeviceOptions& options) {
  Result<std::unique_ptr<platform::tun::Device>> device = Error::New("no attempt");
  for (int attempt = 1; attempt <= kDeviceAttempts; ++attempt) {
    const Duration started = GetClock().Monotonic();
    device = platform::tun::Device::Open(options);
    // Success ends the loop, and so does a failure within a second, since a quick refusal is not
    // the slow setup that retrying is for. The monotonic clock keeps wall-clock changes out of the
    // measurement.
    if (device || GetClock().Monotonic() - started < std::chrono::seconds(1)) break;
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", device.error().Message(), attempt, kDeviceAttempts);
  }
  return device;
}

}  // namespace

// Parses "start:end" texts, both ends required, and stops at the first bad one. Only the first
// colon splits, so "1:2:3" fails on its end part "2:3". Whether start is at most end is not
// checked here.
Result<std::vector<std::pair<uint32_t, uint32_t>>> ParseRanges(const std::vector<std::string>& texts, int bits) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Shifting a 32-bit value by 32 is undefined in C++, so the full width gets its own constant; 16
  // bits gives 0xffff.
  const uint32_t mask = bits >= 32 ? 0xffffffffu : (1u << bits) - 1;
  for (const std::string& t : texts) {
    const size_t colon = t.find(':');
    if (colon == std::string::npos) return Error::New("missing ':' in range: " + t);
    if (colon == 0) return Error::New("missing range start: " + t);
    if (colon + 1 == t.size()) return Error::New("missing range end: " + t);
    auto start = ParseRangeNumber(std::string_view(t).substr(0, colon));
    if (!start) return Error::Wrap("parse range start", start.error());
    auto end = ParseRangeNumber(std::string_view(t).substr(colon + 1));
    if (!end) return Error::Wrap("parse range end", end.error());
    // Values wider than `bits` are cut to their low bits, not refused: with 16 bits, 65537 becomes
    // 1.
    out.emplace_back(*start & mask, *end & mask);
  }
  return out;
}

// The dialer's interface for direct connections: the interface owning the destination, else the
// default interface, but never the device itself ("<invalid>" then, so the dial fails instead of
// looping into the device).
class Listener::InterfaceFinder final : public component::dialer::InterfaceFinder {
 public:
  explicit InterfaceFinder(std::string tun_name) : tunName_(std::move(tun_name)) {}
  std::string FindInterfaceName(const IPAddr& destination) override {
    const std::string dst = destination.String();
    // The two unspecified addresses are fallbacks for when the destination's own lookup leads to
    // the device or to no name. The first usable name wins, so their order sets the preference.
    for (const IPAddr& probe : {destination, IPAddr::Parse("0.0.0.0").value(), IPAddr::Parse("::").value()}) {
      std::string name = platform::tun::InterfaceNameByAddr(probe);
      if (name.empty()) name = platform::tun::DefaultInterfaceName();
      if (name == tunName_) {
        log::Warnln("[TUN] Auto detect interface for {} get same name with tun", dst);
      } else if (name.empty() || name == "<nil>") {
        log::Warnln("[TUN] Auto detect interface for {} get empty name.", dst);
      } else {
        log::Debugln("[TUN] Auto detect interface for {} --> {}", dst, name);
        return name;
      }
    }
    log::Warnln("[TUN] Auto detect interface for {} failed, return '<invalid>' to avoid lookback", dst);
    return "<invalid>";
  }

 private:
  std::string tunName_;
};

Result<std::shared_ptr<Listener>> Listener::New(constant::TunnelPtr tunnel, Additions additions, config::Tun given) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-TUN"), adapter::inbound::WithSpecialRules("")};
  }
  config::Tun options = std::move(given);
  // A reference into `options`, so the defaults filled in below are also part of the copy kept in
  // options_.
  auto& o = options.Options;
  if (o.GSOMaxSize == 0) o.GSOMaxSize = 65536;
  o.AutoRedirect = false;
  // A descriptor handed in keeps whatever name was configured, even an empty one; the default name
  // is only for a device opened by name.
  if (o.FileDescriptor == 0 && o.Device.empty()) o.Device = std::string(kDefaultDeviceName);
  if (o.FileDescriptor > 0) {
    log::Warnln("[TUN] get tun name failed for fd {}, fallback to use tun interface name {}", o.FileDescriptor,
                o.Device);
  }
  const uint32_t mtu = o.MTU == 0 ? 9000 : o.MTU;
  platform::tun::RouteOptions ro = TRY(ParseRouteFilters(o));

  std::vector<AddrPort> hijack;
  for (const std::string& entry : o.DNSHijack) hijack.push_back(TRY(ParseHijackEntry(entry)));
  const std::vector<Prefix> inet6 = o.Inet6Address.value_or(std::vector<Prefix>{});
  std::vector<std::string> dns_server_ip;
  for (const std::vector<Prefix>* list : std::initializer_list<const std::vector<Prefix>*>{&options.Inet4Address, &inet6}) {
    for (const Prefix& p : *list) {
      // Port 53 on each of the device's own addresses is hijacked as well, after the configured
      // entries.
      hijack.push_back({p.Addr(), 53});
      dns_server_ip.push_back(p.Addr().String());
    }
  }

  auto shared = TRY(handler::NewListenerHandler(
      handler::ListenerConfig{.Tunnel = tunnel, .Type = constant::Type::kTun, .Additions = std::move(additions)}));
  auto l = std::make_shared<Listener>(Private{});
  // The engine's own connections may come back through the device under any address.
  l->transparent_ = component::loopback::HoldTransparentInbound();
  l->handler_ = std::make_shared<TunHandler>(shared, std::move(hijack), options.Inet4Address, inet6,
                                             o.DisableICMPForwarding);
  l->options_ = options;
  l->tunName_ = o.Device;
  // For failures once the listener exists: Close undoes the steps stored in it so far and skips
  // those still null. The early TRY returns above don't need it.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Listener>> {
    l->Close();
    return e;
  };

  if (o.AutoRoute || o.AutoDetectInterface) {
    // The callback captures nothing, so it can't touch a listener that is being closed. It drops
    // cached interface data and resets the resolver's connections, which may belong to the former
    // interface.
    auto monitor = platform::tun::DefaultInterfaceMonitor::Start([](const std::string& name) {
      if (name.empty()) {
        log::Errorln("[TUN] default interface lost by monitor");
      } else {
        log::Warnln("[TUN] default interface changed by monitor, => {}", name);
      }
      component::iface::FlushCache();
      component::resolver::ResetConnection();
    });
    if (!monitor) return fail(Error::Wrap("start DefaultInterfaceMonitor", monitor.error()));
    l->monitor_ = std::move(*monitor);
    if (o.AutoDetectInterface) {
      auto finder = std::make_shared<InterfaceFinder>(l->tunName_);
      // The slot is taken only when empty, so a second auto-detecting listener fails here. finder_
      // is set after the swap succeeds and so marks ownership for Close and OnReload.
      if (!component::dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, finder)) {
        return fail(Error::New("not allowed two tun listener using auto-detect-interface"));
      }
      l->finder_ = std::move(finder);
    }
  }

  const platform::tun::DeviceOptions dev_opts{.name = l->tunName_,
                                              .mtu = mtu,
                                              .inet4 = options.Inet4Address,
                                              .inet6 = inet6,
                                              .file_descriptor = static_cast<int>(o.FileDescriptor),
                                              .offload = true,
                                              .segmentation = o.GSO};
  auto device = OpenDevice(dev_opts);
  if (!device) return fail(Error::Wrap("configure tun interface", device.error()));
  if (o.AutoRoute) {
    FillRouteOptions(ro, o);
    // Strict routes leave the engine's own connections no way out but their mark: without a
    // configured routing mark, the output mark is theirs while the listener runs.
    if (o.StrictRoute && component::dialer::RoutingMark() == 0) {
      const auto mark = static_cast<int32_t>(ro.exclude_mac_mark);
      int32_t expected = 0;
      // ownMark_ is recorded only if this swap from 0 succeeds, so Close never clears a mark that
      // another listener set.
      if (component::dialer::TunRoutingMark.compare_exchange_strong(expected, mark)) l->ownMark_ = mark;
    }
    // Asked again instead of reusing the earlier answer, because the swap above may have changed
    // it.
    ro.own_mark = static_cast<uint32_t>(component::dialer::RoutingMark());
    auto routes = platform::tun::Routes::Install(**device, dev_opts, ro);
    // The device is still a local here and unknown to Close, so it has to be closed by hand before
    // failing.
    if (!routes) {
      (*device)->Close();
      return fail(Error::Wrap("configure tun interface", routes.error()));
    }
    l->routes_ = std::move(*routes);
  }

  // Kept so that Close removes the same addresses that are added on the next line; a failure
  // before this point leaves the list empty.
  l->dnsServerIp_ = dns_server_ip;
  component::resolver::AddSystemDnsBlacklist(dns_server_ip);

  SystemStack::Options so;
  // Ownership passes to the stack, so `device` must not be used below this line.
  so.device = std::move(*device);
  // The stack takes just the first address of each family, while the handler and the hijack list
  // got all of them.
  if (!options.Inet4Address.empty()) so.inet4 = options.Inet4Address.front();
  if (!inet6.empty()) so.inet6 = inet6.front();
  so.handler = l->handler_;
  so.mtu = mtu;
  so.loopback = o.LoopbackAddress.value_or(std::vector<common::net::IPAddr>{});
  so.endpoint_independent_nat = o.EndpointIndependentNat;
  auto stack = SystemStack::Start(std::move(so));
  if (!stack) return fail(stack.error());
  l->stack_ = *stack;

  // With auto detection on, the reset is left to the monitor's callback when the default interface
  // changes.
  if (!o.AutoDetectInterface) component::resolver::ResetConnection();

  std::string name = l->tunName_;
  if (o.FileDescriptor != 0) name = fmt::format("{}(fd={})", name, o.FileDescriptor);
  l->addrStr_ = fmt::format("{}({},{}), mtu: {}, auto route: {}, auto redir: {}, ip stack: {}", name,
                            PrefixList(options.Inet4Address), PrefixList(inet6), mtu, o.AutoRoute, false,
                            constant::String(o.Stack));
  return l;
}

Listener::~Listener() { Close(); }

// Runs once; later calls, such as the destructor's after an explicit Close, return no error. A
// failing step doesn't stop the following ones, and the last error is the one returned.
Error Listener::Close() {
  if (closed_) return {};
  closed_ = true;
  component::resolver::RemoveSystemDnsBlacklist(dnsServerIp_);
  // Empties the slot only if it still holds this listener's finder.
  if (finder_) component::dialer::GlobalInterfaceFinder.CompareAndSwap(finder_, nullptr);
  if (ownMark_ != 0) {
    // A failed exchange overwrites its expected value, so a copy is passed and ownMark_ stays
    // intact.
    int32_t mine = ownMark_;
    component::dialer::TunRoutingMark.compare_exchange_strong(mine, 0);
  }
  Error last;
  // The rules first, while the device (whose removal takes its routes along) still exists.
  if (routes_) {
    if (Error e = routes_->Remove()) last = e;
  }
  if (stack_) {
    if (Error e = stack_->Close()) last = e;
  }
  if (monitor_) monitor_->Close();
  return last;
}

// Puts the finder back if the slot has been emptied meanwhile; a finder already there is left
// alone.
void Listener::OnReload() {
  if (finder_) component::dialer::GlobalInterfaceFinder.CompareAndSwap(nullptr, finder_);
}

}  // namespace ferrox::listener::tun
