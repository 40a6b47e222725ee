/*
 * Keeps one process-wide table of the listeners it starts and changes them to match new settings.
 * Each kind has its own lock, held for a whole change, so two changes to one kind run in turn. The
 * five port kinds turn a port into an address with genAddr and go through Move, which tries to
 * keep the old listener when a new one cannot start. The kinds given as a URL or a record are
 * closed and started again when their settings differ. Tunnels and named inbounds are compared
 * entry by entry with the wanted list.
 */
#include "listener/registry.hpp"

#include <charconv>
#include <mutex>
#include <set>
#include <tuple>

#include "common/net/netip.hpp"
#include "listener/http/server.hpp"
#include "listener/inbound/tuic.hpp"
#include "listener/inbound/vmess.hpp"
#include "listener/mixed/mixed.hpp"
#include "listener/redir/redir.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "listener/socks/socks.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "listener/tun/tun.hpp"
#include "listener/tunnel/fixed_target.hpp"
#include "log/log.hpp"

namespace ferrox::listener {

namespace {

// The host part of the top-level ports. Changing it moves nothing by itself: genAddr reads it at
// the next ReCreate call. Its lock is taken inside a slot's lock, and no code here takes the two
// the other way round.
struct AddressSettings {
  std::mutex mu;
  bool allow_lan = false;
  std::string bind_address = "*";
};
AddressSettings& address_settings() {
  static AddressSettings s;
  return s;
}

// A TCP side and an optional UDP side of one top-level kind.
struct PortSlot {
  // Callers hold this over the whole compare, close and start sequence. CloseTcp, CloseUdp and
  // Move do not take it themselves, since one thread cannot lock a std::mutex twice.
  std::mutex mu;
  StreamServerPtr tcp;  // every TCP side is a StreamServer
  // The UDP side, type-erased: its configured address and its close.
  struct Udp {
    std::string raw;
    std::function<Error()> close;
  };
  std::optional<Udp> udp;

  void CloseTcp() {
    if (tcp) tcp->Close();
    tcp.reset();
  }
  void CloseUdp() {
    if (udp) udp->close();
    udp.reset();
  }
};

struct Registry {
  PortSlot http, socks, redir, tproxy, mixed;

  std::mutex tunnel_mu;
  std::map<std::string, tunnel::ListenerPtr> tcp_tunnels;
  std::map<std::string, tunnel::PacketConnPtr> udp_tunnels;

  std::mutex inbound_mu;
  std::map<std::string, constant::InboundListenerPtr> inbounds;

  std::mutex ss_mu;
  shadowsocks::ListenerPtr ss;

  std::mutex vmess_mu;
  vmess::ListenerPtr vmess;

  std::mutex tuic_mu;
  std::shared_ptr<inbound::tuic::Listener> tuic;
  config::TuicServer last_tuic;

  std::mutex tun_mu;
  tun::ListenerPtr tun;
  // The settings last asked for, in sorted form, with Enable turned off when the start failed.
  config::Tun last_tun;
};
Registry& registry() {
  static Registry r;
  return r;
}

std::string genAddr(int port) {
  auto& s = address_settings();
  std::lock_guard lock(s.mu);
  if (!s.allow_lan) return fmt::format("127.0.0.1:{}", port);
  if (s.bind_address == "*") return fmt::format(":{}", port);
  return fmt::format("{}:{}", s.bind_address, port);
}

bool portIsZero(std::string_view addr) {
  auto hp = common::net::SplitHostPort(addr);
  return !hp || hp->port.empty() || hp->port == "0";
}

// The close function owns a shared pointer, so the UDP listener lives at least as long as the
// slot's entry, whatever its type.
template <typename U>
PortSlot::Udp UdpOf(const std::shared_ptr<U>& u) {
  return {u->RawAddress(), [u] { return u->Close(); }};
}

config::AuthServer TopLevelSettings(const std::string& addr) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  // The default store also puts a server started through StartProxyServer under the LAN gate
  // there.
  s.AuthStore = auth::DefaultAuthStore();
  return s;
}

// What one start of a kind produced: its TCP side, its UDP side when it has one, and the error of
// a UDP side whose failure leaves the TCP side running (redirect and transparent).
struct Started {
  StreamServerPtr tcp;
  std::optional<PortSlot::Udp> udp;
  Error udp_error;
};
using Starter = std::function<Result<Started>(const std::string& addr)>;

// A kind's log lines; `kept` tells that a failed move left the running listener where it was.
struct KindTexts {
  std::string_view info;
  std::string_view error_line;
  std::string_view udp_warning;  // empty for kinds whose UDP side fails with the TCP side
  std::string_view kept;
};

bool SamePort(std::string_view a, std::string_view b) {
  auto x = common::net::SplitHostPort(a);
  auto y = common::net::SplitHostPort(b);
  return x && y && x->port == y->port;
}

// Moves a kind to `addr`. The new listener is bound before the old one closes, so a port that
// another program holds leaves the old one serving. Only when the old one holds the port itself
// (the host changed, the port did not) does it close first; it comes back on its old address when
// the new bind still fails.
void Move(PortSlot& slot, const std::string& addr, const Starter& start, const KindTexts& texts) {
  // start may run up to three times: for the new address, again after the old listener closed, and
  // for the old address. It must therefore leave nothing bound when it returns an error.
  auto started = start(addr);
  if (!started && slot.tcp && SamePort(slot.tcp->RawAddress(), addr)) {
    const std::string old_addr = slot.tcp->RawAddress();
    slot.CloseTcp();
    slot.CloseUdp();
    started = start(addr);
    if (!started) {
      // If the old address cannot be bound again either, the slot stays empty and the kept line is
      // not logged.
      if (auto back = start(old_addr)) {
        slot.tcp = back->tcp;
        slot.udp = back->udp;
      }
    }
  }
  if (!started) {
    log::Errorln(fmt::runtime(texts.error_line), started.error().Message());
    if (slot.tcp) log::Warnln(fmt::runtime(texts.kept), slot.tcp->Address());
    return;
  }
  slot.CloseTcp();
  slot.CloseUdp();
  slot.tcp = started->tcp;
  slot.udp = started->udp;
  if (started->udp_error) log::Warnln(fmt::runtime(texts.udp_warning), started->udp_error.Message());
  log::Infoln(fmt::runtime(texts.info), slot.tcp->Address());
  if (started->udp_error) log::Errorln(fmt::runtime(texts.error_line), started->udp_error.Message());
}

using TcpFactory = Result<StreamServerPtr> (*)(constant::TunnelPtr, listener::Additions, const config::AuthServer&);

// SOCKS and mixed: the two sides start and stop together.
void ReCreatePaired(PortSlot& slot, int port, const constant::TunnelPtr& tunnel, TcpFactory factory,
                    const KindTexts& texts) {
  std::lock_guard lock(slot.mu);
  const std::string addr = genAddr(port);
  // Both sides must be on the address; a slot with one side missing is started again.
  if (slot.tcp && slot.tcp->RawAddress() == addr && slot.udp && slot.udp->raw == addr) return;
  if (portIsZero(addr)) {
    slot.CloseTcp();
    slot.CloseUdp();
    return;
  }
  // One side alone is not a working SOCKS port: both start, or neither.
  Move(slot, addr, [&](const std::string& a) -> Result<Started> {
    auto l = factory(tunnel, {}, TopLevelSettings(a));
    if (!l) return l.error();
    // The UDP side binds the same address as the TCP side. When it fails the TCP listener must be
    // closed here, since the caller gets only the error.
    auto u = socks::NewUDP(a, tunnel, {});
    if (!u) {
      (*l)->Close();
      return u.error();
    }
    return Started{*l, UdpOf(*u), {}};
  }, texts);
}

using Creator = Result<StreamServerPtr> (*)(std::string_view, constant::TunnelPtr, listener::Additions);

// Redirect and transparent: a failed UDP side leaves the TCP side running.
void ReCreateTransparent(PortSlot& slot, int port, const constant::TunnelPtr& tunnel, Creator create,
                         const KindTexts& texts) {
  std::lock_guard lock(slot.mu);
  const std::string addr = genAddr(port);
  if (slot.tcp && slot.tcp->RawAddress() == addr) return;
  if (portIsZero(addr)) {
    slot.CloseTcp();
    slot.CloseUdp();
    return;
  }
  Move(slot, addr, [&](const std::string& a) -> Result<Started> {
    auto l = create(a, tunnel, {});
    if (!l) return l.error();
    Started s{*l, std::nullopt, {}};
    // The UDP error travels inside a successful result, so Move installs the TCP side and then
    // logs the error. Returned as an error, it would make Move treat the whole start as failed.
    if (auto u = tproxy::NewUDP(a, tunnel, {})) {
      s.udp = UdpOf(*u);
    } else {
      s.udp_error = u.error();
    }
    return s;
  }, texts);
}

// Reads the address the listener reports, not the configured one, and gives 0 when there is no
// listener or the port is not a whole decimal number.
int PortOf(const StreamServerPtr& l) {
  if (!l) return 0;
  auto hp = common::net::SplitHostPort(l->Address());
  int port = 0;
  if (!hp) return 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  return ec == std::errc() && p == hp->port.data() + hp->port.size() ? port : 0;
}

}  // namespace

void SetAllowLan(bool allow) {
  std::lock_guard lock(address_settings().mu);
  address_settings().allow_lan = allow;
}
bool AllowLan() {
  std::lock_guard lock(address_settings().mu);
  return address_settings().allow_lan;
}
void SetBindAddress(std::string host) {
  std::lock_guard lock(address_settings().mu);
  address_settings().bind_address = std::move(host);
}
std::string BindAddress() {
  std::lock_guard lock(address_settings().mu);
  return address_settings().bind_address;
}

// A TCP-only kind: its starter never sets a UDP side, so closing the TCP side is enough when the
// port is zero.
void ReCreateHTTP(int port, const constant::TunnelPtr& tunnel) {
  auto& slot = registry().http;
  std::lock_guard lock(slot.mu);
  const std::string addr = genAddr(port);
  if (slot.tcp && slot.tcp->RawAddress() == addr) return;
  if (portIsZero(addr)) {
    slot.CloseTcp();
    return;
  }
  static constexpr KindTexts kTexts{"HTTP proxy listening at: {}", "Start HTTP server error: {}", "",
                                    "HTTP proxy still listening at: {}"};
  Move(slot, addr, [&](const std::string& a) -> Result<Started> {
    auto l = http::NewWithConfig(tunnel, {}, TopLevelSettings(a));
    if (!l) return l.error();
    return Started{*l, std::nullopt, {}};
  }, kTexts);
}

void ReCreateSocks(int port, const constant::TunnelPtr& tunnel) {
  static constexpr KindTexts kTexts{"SOCKS proxy listening at: {}", "Start SOCKS server error: {}", "",
                                    "SOCKS proxy still listening at: {}"};
  ReCreatePaired(registry().socks, port, tunnel, &socks::NewWithConfig, kTexts);
}

void ReCreateMixed(int port, const constant::TunnelPtr& tunnel) {
  static constexpr KindTexts kTexts{"Mixed(http+socks) proxy listening at: {}",
                                    "Start Mixed(http+socks) server error: {}", "",
                                    "Mixed(http+socks) proxy still listening at: {}"};
  ReCreatePaired(registry().mixed, port, tunnel, &mixed::NewWithConfig, kTexts);
}

void ReCreateRedir(int port, const constant::TunnelPtr& tunnel) {
  static constexpr KindTexts kTexts{"Redirect proxy listening at: {}", "Start Redir server error: {}",
                                    "Failed to start Redir UDP Listener: {}", "Redirect proxy still listening at: {}"};
  ReCreateTransparent(registry().redir, port, tunnel, &redir::New, kTexts);
}

void ReCreateTProxy(int port, const constant::TunnelPtr& tunnel) {
  static constexpr KindTexts kTexts{"TProxy server listening at: {}", "Start TProxy server error: {}",
                                    "Failed to start TProxy UDP Listener: {}", "TProxy server still listening at: {}"};
  ReCreateTransparent(registry().tproxy, port, tunnel, &tproxy::New, kTexts);
}

// Text that does not parse leaves the record disabled, so it stops a running server just as empty
// text does. Unlike in Move, the old server is closed before the new one starts and is not brought
// back on failure.
void ReCreateShadowSocks(const std::string& ss_config, const constant::TunnelPtr& tunnel) {
  auto& r = registry();
  std::lock_guard lock(r.ss_mu);
  config::ShadowsocksServer record;
  if (auto u = shadowsocks::ParseSSURL(ss_config)) {
    record.Enable = !ss_config.empty();
    record.Listen = u->addr;
    record.Cipher = u->cipher;
    record.Password = u->password;
    record.Udp = true;
  }
  if (r.ss) {
    if (r.ss->Config() == record.String()) return;
    r.ss->Close();
    r.ss.reset();
  }
  if (!record.Enable) return;
  auto l = shadowsocks::New(tunnel, {}, record);
  if (!l) {
    log::Errorln("Start ShadowSocks server error: {}", l.error().Message());
    return;
  }
  r.ss = *l;
  for (const auto& a : r.ss->AddrList()) log::Infoln("ShadowSocks proxy listening at: {}", a.String());
}

// Follows the same steps as ReCreateShadowSocks, with the URL's one user as the whole user list.
void ReCreateVmess(const std::string& vmess_config, const constant::TunnelPtr& tunnel) {
  auto& r = registry();
  std::lock_guard lock(r.vmess_mu);
  config::VmessServer record;
  if (auto u = vmess::ParseVmessURL(vmess_config)) {
    record.Enable = !vmess_config.empty();
    record.Listen = u->addr;
    record.Users = std::vector<config::VmessUser>{{u->username, u->uuid, 1}};
  }
  if (r.vmess) {
    if (r.vmess->Config() == record.String()) return;
    r.vmess->Close();
    r.vmess.reset();
  }
  if (!record.Enable) return;
  auto l = vmess::New(tunnel, {}, record);
  if (!l) {
    log::Errorln("Start Vmess server error: {}", l.error().Message());
    return;
  }
  r.vmess = *l;
  for (const auto& a : r.vmess->AddrList()) log::Infoln("Vmess proxy listening at: {}", a.String());
}

void ReCreateTuic(const config::TuicServer& record, const constant::TunnelPtr& tunnel) {
  auto& r = registry();
  std::lock_guard lock(r.tuic_mu);
  // Stored before any early return, so LastTuicConfig gives the settings last asked for, whether
  // or not a server runs with them.
  r.last_tuic = record;
  if (r.tuic) {
    if (r.tuic->Config() == record.String()) return;
    r.tuic->Close();
    r.tuic.reset();
  }
  if (!record.Enable) return;
  auto l = inbound::tuic::Listener::New(tunnel, {}, record);
  if (!l) {
    log::Errorln("Start Tuic server error: {}", l.error().Message());
    return;
  }
  r.tuic = *l;
  for (const auto& a : r.tuic->AddrList()) log::Infoln("Tuic proxy listening at: {}", a.String());
}

config::TuicServer LastTuicConfig() {
  auto& r = registry();
  std::lock_guard lock(r.tuic_mu);
  return r.last_tuic;
}

void ReCreateTun(config::Tun record, const constant::TunnelPtr& tunnel) {
  // last_tun was sorted in the same way before it was stored, so both sides of the comparison
  // below are in the same form.
  record.Sort();
  auto& r = registry();
  std::lock_guard lock(r.tun_mu);
  if (r.tun && record.Equal(r.last_tun)) {
    r.tun->OnReload();
  } else {
    if (r.tun) {
      // The old adapter closes before the new one is made, so a failed start leaves no adapter
      // running.
      r.tun->Close();
      r.tun.reset();
    }
    if (record.Options.Enable) {
      auto l = tun::Listener::New(tunnel, {}, record);
      if (l) {
        r.tun = *l;
        log::Infoln("[TUN] Tun adapter listening at: {}", r.tun->Address());
      } else {
        log::Errorln("Start TUN listening error: {}", l.error().Message());
        // LastTunConf then reports the adapter as off. The next call with Enable set tries again,
        // because r.tun is still null.
        record.Options.Enable = false;
      }
    }
  }
  r.last_tun = std::move(record);
}

config::Tun LastTunConf() {
  auto& r = registry();
  std::lock_guard lock(r.tun_mu);
  return r.last_tun;
}

// last_tun keeps its value, so LastTunConf still gives the old settings while RunningTunOptions
// gives none. A later ReCreateTun with the same enabled settings starts a new adapter.
void CloseTun() {
  auto& r = registry();
  std::lock_guard lock(r.tun_mu);
  if (r.tun) r.tun->Close();
  r.tun.reset();
}

std::optional<config::Tun> RunningTunOptions() {
  auto& r = registry();
  std::lock_guard lock(r.tun_mu);
  if (!r.tun) return std::nullopt;
  return r.tun->Options();
}

// Works out the difference between running and wanted tunnels, closes the surplus and then starts
// the new ones. Closing comes first, so a tunnel that changes only its target does not compete
// with its old self for the address.
void PatchTunnel(const std::vector<config::Tunnel>& tunnels, const constant::TunnelPtr& tunnel) {
  auto& r = registry();
  std::lock_guard lock(r.tunnel_mu);
  // network, address, target, proxy. The running set is read from the listeners themselves, not
  // from the keys, so a "/" inside a field cannot confuse it.
  using AddrProxy = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<AddrProxy> running;
  for (const auto& [k, l] : r.tcp_tunnels) running.insert({"tcp", l->RawAddress(), l->Target(), l->Proxy()});
  for (const auto& [k, l] : r.udp_tunnels) running.insert({"udp", l->RawAddress(), l->Target(), l->Proxy()});
  std::vector<AddrProxy> wanted;
  std::set<AddrProxy> wanted_set;
  for (const auto& t : tunnels) {
    for (const auto& n : t.Network) {
      AddrProxy ap{n, t.Address, t.Target, t.Proxy};
      // Drops repeated entries but keeps the configured order for starting. A tunnel with the
      // networks tcp and udp gives two entries.
      if (wanted_set.insert(ap).second) wanted.push_back(std::move(ap));
    }
  }
  auto key = [](const AddrProxy& ap) {
    return fmt::format("{}/{}/{}", std::get<1>(ap), std::get<2>(ap), std::get<3>(ap));
  };
  for (const auto& ap : running) {
    if (wanted_set.count(ap)) continue;
    if (std::get<0>(ap) == "tcp") {
      auto it = r.tcp_tunnels.find(key(ap));
      if (it != r.tcp_tunnels.end()) {
        it->second->Close();
        r.tcp_tunnels.erase(it);
      }
    } else {
      auto it = r.udp_tunnels.find(key(ap));
      if (it != r.udp_tunnels.end()) {
        it->second->Close();
        r.udp_tunnels.erase(it);
      }
    }
  }
  for (const auto& ap : wanted) {
    if (running.count(ap)) continue;
    const auto& [network, address, target, proxy] = ap;
    if (network == "tcp") {
      auto l = tunnel::New(address, target, proxy, tunnel, {});
      if (!l) {
        log::Errorln("Start tunnel {} error: {}", target, l.error().Message());
        // Nothing is stored, so the next patch does not see this tunnel as running and tries it
        // again.
        continue;
      }
      r.tcp_tunnels[key(ap)] = *l;
      log::Infoln("Tunnel(tcp/{}) proxy {} listening at: {}", target, proxy, (*l)->Address());
    } else {
      auto u = tunnel::NewUDP(address, target, proxy, tunnel, {});
      if (!u) {
        log::Errorln("Start tunnel {} error: {}", target, u.error().Message());
        continue;
      }
      r.udp_tunnels[key(ap)] = *u;
      log::Infoln("Tunnel(udp/{}) proxy {} listening at: {}", target, proxy, (*u)->Address());
    }
  }
}

// Listeners are matched by name. Equal settings keep the running object and leave the given one
// unstarted; otherwise the given one takes its place, and it is registered only after its Listen
// succeeded. Names not in the list are closed only when drop_unlisted is set.
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           const constant::TunnelPtr& tunnel, bool drop_unlisted) {
  auto& r = registry();
  std::lock_guard lock(r.inbound_mu);
  for (const auto& [name, l] : listeners) {
    auto it = r.inbounds.find(name);
    if (it != r.inbounds.end()) {
      if (it->second->Config()->Equal(*l->Config())) continue;
      // On a new address the new listener binds first, so a port another program holds leaves
      // the running one serving under its old settings.
      if (it->second->RawAddress() != l->RawAddress()) {
        if (Error e = l->Listen(tunnel)) {
          log::Errorln("Listener {} listen err: {}", name, e.Message());
          log::Warnln("Listener {} still listening at: {}", name, it->second->Address());
          continue;
        }
        it->second->Close();
        it->second = l;
        continue;
      }
      // The address is unchanged, so the old listener must give it up before the new one binds in
      // the common start below.
      it->second->Close();
      // A failed restart must not leave the closed listener registered: the next patch with the
      // same settings would keep it closed.
      r.inbounds.erase(it);
    }
    if (Error e = l->Listen(tunnel)) {
      log::Errorln("Listener {} listen err: {}", name, e.Message());
      continue;
    }
    r.inbounds[name] = l;
  }
  if (!drop_unlisted) return;
  for (auto it = r.inbounds.begin(); it != r.inbounds.end();) {
    if (listeners.count(it->first)) {
      ++it;
      continue;
    }
    it->second->Close();
    it = r.inbounds.erase(it);
  }
}

// A port is 0 for a kind that is not running. The locks are taken one after another, so the values
// need not all belong to the same moment.
Ports GetPorts() {
  auto& r = registry();
  Ports p;
  auto read = [](PortSlot& slot, int& out) {
    std::lock_guard lock(slot.mu);
    out = PortOf(slot.tcp);
  };
  read(r.http, p.Port);
  read(r.socks, p.SocksPort);
  read(r.redir, p.RedirPort);
  read(r.tproxy, p.TProxyPort);
  read(r.mixed, p.MixedPort);
  {
    std::lock_guard lock(r.ss_mu);
    if (r.ss) p.ShadowSocksConfig = r.ss->Config();
  }
  {
    std::lock_guard lock(r.vmess_mu);
    if (r.vmess) p.VmessConfig = r.vmess->Config();
  }
  return p;
}

// Closes the port kinds, TUN, Shadowsocks, VMess and TUIC, holding one lock at a time. The last
// TUN and TUIC settings are kept, and the tunnels and named inbounds are not touched here.
void StopListener() {
  auto& r = registry();
  for (PortSlot* slot : {&r.socks, &r.http, &r.redir, &r.tproxy, &r.mixed}) {
    std::lock_guard lock(slot->mu);
    slot->CloseTcp();
    slot->CloseUdp();
  }
  {
    std::lock_guard lock(r.tun_mu);
    if (r.tun) r.tun->Close();
    r.tun.reset();
  }
  {
    std::lock_guard lock(r.ss_mu);
    if (r.ss) r.ss->Close();
    r.ss.reset();
  }
  {
    std::lock_guard lock(r.vmess_mu);
    if (r.vmess) r.vmess->Close();
    r.vmess.reset();
  }
  std::lock_guard lock(r.tuic_mu);
  if (r.tuic) r.tuic->Close();
  r.tuic.reset();
}

}  // namespace ferrox::listener
