#include "listener/inbound/shadowsocks.hpp"


#include "listener/inbound/server_entry.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

namespace {

config::ShadowTLSHandshakeOptions Handshake(const ShadowTLSHandshakeOptions& h) { return {h.Dest, h.Proxy}; }

}  // namespace

config::ShadowsocksServer ServerRecord(const ShadowSocksOption& o, const Base& base) {
  config::ShadowsocksServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Password = o.Password;
  s.Cipher = o.Cipher;
  s.Udp = o.UDP;
  if (o.MuxOption) s.MuxOption = *o.MuxOption;
  if (o.KcpTun) s.KcpTun = *o.KcpTun;
  if (o.ShadowTLS) {
    const auto& in = *o.ShadowTLS;
    auto& out = s.ShadowTLS;
    out.Enable = in.Enable;
    out.Version = in.Version;
    out.Password = in.Password;
    if (in.Users) {
      out.Users.emplace();
      for (const auto& u : *in.Users) out.Users->push_back({u.Name, u.Password});
    }
    if (in.Handshake) out.Handshake = Handshake(*in.Handshake);
    out.HandshakeForServerName.emplace();
    if (in.HandshakeForServerName) {
      for (const auto& [name, h] : *in.HandshakeForServerName) (*out.HandshakeForServerName)[name] = Handshake(h);
    }
    out.StrictMode = in.StrictMode;
    out.WildcardSNI = in.WildcardSNI;
  }
  return s;
}

Result<constant::InboundListenerPtr> NewShadowSocks(ShadowSocksOption option) {
  Base base = TRY(NewBase(option.Base));
  config::ShadowsocksServer record = ServerRecord(option, base);
  return constant::InboundListenerPtr(
      std::make_shared<ServerEntry<ShadowSocksOption, config::ShadowsocksServer, shadowsocks::Listener>>(
          "shadowsocks", "ShadowSocks", std::move(option), std::move(base), std::move(record), &shadowsocks::New));
}

}  // namespace ferrox::listener::inbound
