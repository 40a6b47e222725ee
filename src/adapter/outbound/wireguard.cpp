/*
 * Builds a tunnel adapter whose dials travel through a user-space IP stack, and keeps the tunnel's
 * peer addresses current. NewWireGuard checks the options, turns the keys into hexadecimal and
 * joins stack and device through callbacks, but leaves the device unconfigured. The first dial
 * runs init, which resolves the peers, hands the device its configuration text and starts it.
 * Later dials pass straight to updateServerAddr, which resolves again once the refresh interval is
 * over and sends the device just the endpoints that moved. serverAddrMap_ holds the last known
 * address of the peers and decides what counts as moved.
 */
#include "adapter/outbound/wireguard.hpp"

#include <sodium.h>

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/stack_dial.hpp"
#include "adapter/outbound/util.hpp"
#include "common/convert/base64.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"

namespace ferrox::adapter::outbound {

using common::net::AddrPort;
using common::net::IPAddr;
using common::net::Prefix;
namespace wg = transport::wireguard;

namespace {

constexpr size_t kDefaultMtu = 1408;

// Standard base64 to lower-case hexadecimal.
Result<std::string> KeyToHex(std::string_view b64) {
  auto raw = common::convert::Base64Decode(b64, common::convert::Base64Alphabet::kStd);
  if (!raw) return raw.error();
  // sodium_bin2hex writes two digits per byte and a closing NUL, so the buffer has one extra place
  // that pop_back removes again. A 32-byte key takes 65 characters here and comes back as 64.
  std::string hex(raw->size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  hex.pop_back();
  return hex;
}

// The text resolved when the server is a host name, and also the key under which GenIpcConf
// remembers the peer's address in serverAddrMap_.
std::string PeerAddress(const WireGuardPeerOption& p) {
  return common::net::JoinHostPort(p.Server, std::to_string(p.Port));
}

// Every local prefix that is not IPv4 (an IPv4-mapped one counts as IPv6 here).
bool AnyV6(const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes)
    if (!p.Addr().Is4()) return true;
  return false;
}
bool AnyV4(const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes)
    if (p.Addr().Is4()) return true;
  return false;
}

// Zero numbers and empty texts write no line, so the device is never told about them: JC 4 with
// JMin 0 gives just "jc=4". These are settings of the whole device and must stand before the first
// public_key line, which opens a peer section.
void AppendAmnezia(std::string& out, const AmneziaWGOption& a) {
  auto num = [&](std::string_view key, int64_t v) {
    if (v != 0) out += fmt::format("{}={}\n", key, v);
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) out += fmt::format("{}={}\n", key, v);
  };
  num("jc", a.JC), num("jmin", a.JMin), num("jmax", a.JMax);
  num("s1", a.S1), num("s2", a.S2), num("s3", a.S3), num("s4", a.S4);
  text("h1", a.H1), text("h2", a.H2), text("h3", a.H3), text("h4", a.H4);
  text("i1", a.I1), text("i2", a.I2), text("i3", a.I3), text("i4", a.I4), text("i5", a.I5);
  text("j1", a.J1), text("j2", a.J2), text("j3", a.J3);
  num("itime", a.ITime);
}

}  // namespace

Result<std::vector<Prefix>> WireGuardOption::Prefixes() const { return LocalPrefixes(Ip, Ipv6); }

WireGuard::WireGuard(BaseOption base, WireGuardOption option) : Base(std::move(base)), option_(std::move(option)) {}

WireGuard::~WireGuard() { Close(); }

// The destructor runs this too, and either pointer may be null then, because NewWireGuard can fail
// on a bad key before it has built the stack and the device.
Error WireGuard::Close() {
  if (device_) device_->Close();
  if (stack_) stack_->Close();
  return {};
}

// Closed and cancelled errors belong to a normal shutdown, so they go to the debug log; the rest
// are logged as errors.
void WireGuard::onBindError(const Error& e) const {
  if (e.IsClosed() || e.IsKind(ErrorKind::kCanceled)) {
    log::Debugln("[WG]({}) connection closed: {}", name_, e.Message());
  } else {
    log::Errorln("[WG]({}) {}", name_, e.Message());
  }
}

Task<Result<common::net::PacketConnPtr>> WireGuard::openBind() {
  // The device addresses each datagram to its peer's endpoint, so one unconnected socket serves
  // every peer; the remote given to the dialer picks its family.
  AddrPort remote;
  // A literal address of a lone peer wins. Otherwise the first entry of serverAddrMap_ in key
  // order is taken, which exists once GenIpcConf has resolved a peer.
  if (connectAddr_) {
    remote = *connectAddr_;
  } else if (!serverAddrMap_.empty()) {
    remote = serverAddrMap_.begin()->second;
  }
  auto dialer = dialer_;
  // The socket serves the device across many dials, so it is opened on a background context and
  // does not end with the dial that happened to need it.
  co_return co_await component::slowdown::Do<common::net::PacketConnPtr>(
      *slowDown_, context::Context::Background(),
      [dialer, remote]() { return dialer->ListenPacket(context::Context::Background(), "udp", "", remote); });
}

Task<Result<AddrPort>> WireGuard::resolve(ContextPtr ctx, const WireGuardPeerOption& peer) {
  // A literal address skips the resolver. Both branches unmap IPv4-mapped IPv6 addresses, so that
  // GenIpcConf compares old and new endpoints in one form and sees no change where there is none.
  if (auto ip = IPAddr::TryParse(peer.Server)) co_return AddrPort{ip->Unmap(), uint16_t(peer.Port)};
  auto ap = co_await resolveUDPAddr(ctx, PeerAddress(peer), basic_.IPVersion);
  if (!ap) co_return ap.error();
  co_return AddrPort{ap->addr.Unmap(), ap->port};
}

// Line order matters in this text: whatever follows a public_key line belongs to that peer until
// the next one, so device settings come first. The method also records the resolved addresses in
// serverAddrMap_, so a second update-only call with unchanged addresses yields an empty text.
Task<Result<std::string>> WireGuard::GenIpcConf(ContextPtr ctx, bool update_only) {
  std::string out;
  if (!update_only) {
    out += "private_key=" + option_.PrivateKey + "\n";
    if (option_.AmneziaWG) AppendAmnezia(out, *option_.AmneziaWG);
  }
  auto endpoint_lines = [&](const WireGuardPeerOption& peer, const AddrPort& ep) {
    out += "public_key=" + peer.PublicKey + "\n";
    if (update_only) out += "update_only=true\n";
    out += "endpoint=" + ep.String() + "\n";
  };
  if (!option_.Peers.empty()) {
    for (size_t i = 0; i < option_.Peers.size(); ++i) {
      const auto& peer = option_.Peers[i];
      auto ep = co_await resolve(ctx, peer);
      if (!ep) co_return Error::Wrap(fmt::format("resolve endpoint domain for peer {}", i), ep.error());
      const std::string key = PeerAddress(peer);
      auto it = serverAddrMap_.find(key);
      // An address not seen before counts as changed. In the full form every peer is written
      // regardless; in the update-only form, if peer 0 kept its address and peer 1 moved, the text
      // holds just the public_key, update_only and endpoint lines of peer 1.
      const bool changed = it == serverAddrMap_.end() || !(it->second == *ep);
      if (!changed && update_only) continue;
      serverAddrMap_[key] = *ep;
      endpoint_lines(peer, *ep);
      // The reserved bytes are registered by endpoint, not by key, so a peer that moved needs them
      // registered again. That is why this stands before the update-only exit.
      if (peer.Reserved.size() == 3) device_->SetReserved(*ep, {peer.Reserved[0], peer.Reserved[1], peer.Reserved[2]});
      if (update_only) continue;
      if (!peer.PreSharedKey.empty()) out += "preshared_key=" + peer.PreSharedKey + "\n";
      for (const auto& a : peer.AllowedIPs) out += "allowed_ip=" + a + "\n";
      if (option_.PersistentKeepalive != 0) {
        out += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
      }
    }
    co_return out;
  }
  const WireGuardPeerOption& peer = option_.Peer;
  auto ep = co_await resolve(ctx, peer);
  if (!ep) co_return Error::Wrap("resolve endpoint domain", ep.error());
  const std::string key = PeerAddress(peer);
  auto it = serverAddrMap_.find(key);
  const bool changed = it == serverAddrMap_.end() || !(it->second == *ep);
  // An empty text means that nothing moved. updateServerAddr still passes it to the device and, on
  // success, restarts the interval.
  if (!changed && update_only) co_return std::string();
  serverAddrMap_[key] = *ep;
  endpoint_lines(peer, *ep);
  if (update_only) co_return out;
  if (!peer.PreSharedKey.empty()) out += "preshared_key=" + peer.PreSharedKey + "\n";
  if (AnyV4(localPrefixes_)) out += "allowed_ip=0.0.0.0/0\n";
  if (AnyV6(localPrefixes_)) out += "allowed_ip=::/0\n";
  if (option_.PersistentKeepalive != 0) {
    out += fmt::format("persistent_keepalive_interval={}\n", option_.PersistentKeepalive);
  }
  co_return out;
}

// Configures the device once, then lets each dial trigger the address refresh. A failure to
// resolve is not kept, so the next dial tries again, while a configuration rejected by the device
// stays in initErr_.
Task<Error> WireGuard::init(ContextPtr ctx) {
  if (!initOk_.load(std::memory_order_acquire)) {
    auto guard = co_await initMutex_.ScopedLock();
    if (!guard) co_return Error::Canceled();
    // Checked again under the lock, because another dial may have finished the setup while this
    // one waited.
    if (!initOk_.load(std::memory_order_acquire)) {
      if (initErr_) co_return initErr_;
      // An earlier attempt may have resolved some peers and then failed, so its leftovers are
      // dropped before starting over.
      device_->ClearReserved();
      serverAddrMap_.clear();
      auto conf = co_await GenIpcConf(ctx, false);
      if (!conf) co_return conf.error();
      if (Error e = co_await device_->IpcSet(*conf)) {
        initErr_ = Error::Wrap("setup wireguard", e);
        co_return initErr_;
      }
      // The time is set before initOk_ is published. A dial that sees initOk_ true would otherwise
      // read time 0 and could refresh at once.
      serverAddrTime_.store(GetClock().Monotonic().count(), std::memory_order_release);
      device_->Start();
      initOk_.store(true, std::memory_order_release);
    }
  }
  // A failed refresh is only logged, so the dial goes on regardless.
  co_await updateServerAddr(ctx);
  co_return Error{};
}

// No timer drives this; it runs as part of a dial. With an interval of 60 and the last
// configuration at second 100, a dial at second 160 still returns early and one at 161 resolves
// again.
Task<void> WireGuard::updateServerAddr(ContextPtr ctx) {
  if (option_.RefreshServerIPInterval == 0) co_return;
  const Duration last(serverAddrTime_.load(std::memory_order_acquire));
  if (GetClock().Monotonic() - last <= std::chrono::seconds(option_.RefreshServerIPInterval)) co_return;
  // While one dial refreshes, the others carry on without waiting for it.
  if (!serverAddrMutex_.TryLock()) co_return;
  common::runtime::AsyncMutex::Guard unlock(&serverAddrMutex_);
  auto conf = co_await GenIpcConf(ctx, true);
  if (!conf) {
    // Both failure paths leave serverAddrTime_ as it was, so the next dial tries again instead of
    // waiting for another interval.
    log::Warnln("[WG]({})UpdateServerAddr failed to generate wireguard ipc conf: {}", name_, conf.error().Message());
    co_return;
  }
  if (Error e = co_await device_->IpcSet(*conf)) {
    log::Warnln("[WG]({})UpdateServerAddr failed to update wireguard ipc conf: {}", name_, e.Message());
    co_return;
  }
  serverAddrTime_.store(GetClock().Monotonic().count(), std::memory_order_release);
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await init(ctx)) co_return e;
  co_return co_await DialThroughStack(*this, resolver_, stack_, ctx, metadata);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await init(ctx)) co_return e;
  co_return co_await ListenThroughStack(*this, *stack_, ctx, metadata);
}

Task<Error> WireGuard::ResolveUDP(ContextPtr ctx, MetadataPtr metadata) {
  co_return co_await ResolveNameOnly(*this, resolver_, ctx, metadata);
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& option_in) {
  // A copy of our own, since the base64 keys in it are replaced by hexadecimal ones below.
  WireGuardOption option = option_in;
  BaseOption base{.Name = option.Name,
                  .Addr = common::net::JoinHostPort(option.Peer.Server, std::to_string(option.Peer.Port)),
                  .Type = constant::AdapterType::kWireGuard,
                  .UDP = option.UDP,
                  .Basic = option.Basic};
  // The tunnel's outer transport is UDP, so the two TCP-only options are switched off.
  base.Basic.TFO = false;
  base.Basic.MPTCP = false;
  auto w = std::make_shared<WireGuard>(base, option);
  auto d = w->MakeDialer();
  if (!d) return d.error();
  w->slowDown_ = component::slowdown::New();

  // Reserved bytes are either absent or exactly three; the same rule holds for each entry of Peers
  // below.
  if (!option.Peer.Reserved.empty() && option.Peer.Reserved.size() != 3) {
    return Error::Format("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size());
  }
  if (option.Peer.Reserved.size() == 3) {
    w->defaultReserved_ = {option.Peer.Reserved[0], option.Peer.Reserved[1], option.Peer.Reserved[2]};
  }
  // Only a lone peer can fix the address in advance. One entry in Peers takes precedence over the
  // flattened Peer, and with two or more connectAddr_ stays empty, so that openBind turns to
  // serverAddrMap_.
  if (option.Peers.size() < 2) {
    const WireGuardPeerOption& p = option.Peers.empty() ? option.Peer : option.Peers[0];
    if (auto ip = IPAddr::TryParse(p.Server)) w->connectAddr_ = AddrPort{ip->Unmap(), uint16_t(p.Port)};
  }
  auto prefixes = option.Prefixes();
  if (!prefixes) return prefixes.error();
  w->localPrefixes_ = *prefixes;

  auto priv = KeyToHex(option.PrivateKey);
  if (!priv) return Error::Wrap("decode private key", priv.error());
  option.PrivateKey = *priv;
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      auto& peer = option.Peers[i];
      auto pub = KeyToHex(peer.PublicKey);
      if (!pub) return Error::Wrap(fmt::format("decode public key for peer {}", i), pub.error());
      peer.PublicKey = *pub;
      if (!peer.PreSharedKey.empty()) {
        auto psk = KeyToHex(peer.PreSharedKey);
        if (!psk) return Error::Wrap(fmt::format("decode pre shared key for peer {}", i), psk.error());
        peer.PreSharedKey = *psk;
      }
      // GenIpcConf copies these ranges as they stand and derives none for the Peers form, so an
      // empty list is refused here.
      if (peer.AllowedIPs.empty()) return Error::Format("missing allowed_ips for peer {}", i);
      if (!peer.Reserved.empty() && peer.Reserved.size() != 3) {
        return Error::Format("invalid reserved value for peer {}, required 3 bytes, got {}", i, peer.Reserved.size());
      }
    }
  } else {
    auto pub = KeyToHex(option.Peer.PublicKey);
    if (!pub) return Error::Wrap("decode peer public key", pub.error());
    option.Peer.PublicKey = *pub;
    if (!option.Peer.PreSharedKey.empty()) {
      auto psk = KeyToHex(option.Peer.PreSharedKey);
      if (!psk) return Error::Wrap("decode pre shared key", psk.error());
      option.Peer.PreSharedKey = *psk;
    }
  }
  // Replaces the option given to the constructor, whose keys were still base64. GenIpcConf writes
  // the keys without converting them, so this must happen before the first dial.
  w->option_ = option;

  const size_t mtu = option.MTU == 0 ? kDefaultMtu : size_t(option.MTU);
  // Stack and device each need the other, so the stack's callback gets a slot that is filled once
  // the device exists. Until then lock() gives null and outgoing packets are dropped. The weak
  // pointer also keeps the two from owning each other.
  auto device_slot = std::make_shared<std::weak_ptr<wg::Device>>();
  auto stack = common::netstack::NewStack(w->localPrefixes_, mtu, [device_slot](std::span<const uint8_t> ip) {
    if (auto dev = device_slot->lock()) dev->SendPacket(ip);
  });
  if (!stack) return Error::Wrap("create WireGuard device", stack.error());
  w->stack_ = *stack;

  wg::DeviceOptions dopt;
  dopt.strand = common::netstack::StackStrand();
  // The adapter owns the device, so callbacks stored in the device hold the adapter weakly. A
  // strong pointer would form a cycle, and the destructor that closes both would never run.
  std::weak_ptr<WireGuard> weak = w;
  dopt.open = [weak]() -> Task<Result<common::net::PacketConnPtr>> {
    // The local strong pointer keeps the adapter alive while openBind is suspended.
    auto self = weak.lock();
    if (!self) co_return Error::Closed();
    co_return co_await self->openBind();
  };
  std::weak_ptr<common::netstack::Stack> weak_stack = w->stack_;
  dopt.deliver = [weak_stack](std::span<const uint8_t> ip) {
    if (auto s = weak_stack.lock()) s->Input(ip);
  };
  dopt.on_error = [weak](const Error& e) {
    if (auto self = weak.lock()) self->onBindError(e);
  };
  dopt.obfuscated = option.AmneziaWG.has_value();
  dopt.reserved_handling = !dopt.obfuscated;
  dopt.default_reserved = w->defaultReserved_;
  dopt.mtu = mtu;
  w->device_ = std::make_shared<wg::Device>(std::move(dopt));
  *device_slot = w->device_;
  // Built last because the resolver is given the adapter itself. Without this option resolver_
  // stays null, and the dial methods pass it on that way.
  if (option.RemoteDnsResolve) {
    auto r = NewTunnelResolver(w, option.Dns, AnyIPv6(w->localPrefixes_));
    if (!r) return r.error();
    w->resolver_ = *r;
  }
  return w;
}

}  // namespace ferrox::adapter::outbound
