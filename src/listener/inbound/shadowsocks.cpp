#include "listener/inbound/shadowsocks.hpp"

#include <mutex>

#include "listener/shadowsocks/shadowsocks.hpp"
#include "log/log.hpp"

namespace ferrox::listener::inbound {

namespace {

class ShadowSocksEntry final : public constant::InboundListener {
 public:
  ShadowSocksEntry(ShadowSocksOption option, Base base)
      : config_(std::make_shared<TypedConfig<ShadowSocksOption>>("shadowsocks", std::move(option))),
        base_(std::move(base)),
        ss_(ServerRecord(config_->Record(), base_)) {}

  Error Listen(constant::TunnelPtr tunnel) override {
    auto l = shadowsocks::New(std::move(tunnel), Additions(config_->Record().Base), ss_);
    if (!l) return l.error();
    {
      std::lock_guard lock(mu_);
      l_ = *l;
    }
    log::Infoln("ShadowSocks[{}] proxy listening at: {}", base_.name, Address());
    return {};
  }
  std::string Address() const override {
    std::lock_guard lock(mu_);
    if (!l_) return "";
    std::string out;
    for (const auto& a : l_->AddrList()) {
      if (!out.empty()) out += ",";
      out += a.String();
    }
    return out;
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    return l_ ? l_->Close() : Error{};
  }
  constant::InboundConfigPtr Config() const override { return config_; }
  std::string Name() const override { return base_.name; }
  std::string RawAddress() const override { return base_.RawAddress(); }

 private:
  std::shared_ptr<const TypedConfig<ShadowSocksOption>> config_;
  Base base_;
  config::ShadowsocksServer ss_;
  mutable std::mutex mu_;
  shadowsocks::ListenerPtr l_;
};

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
  return constant::InboundListenerPtr(std::make_shared<ShadowSocksEntry>(std::move(option), std::move(base)));
}

}  // namespace ferrox::listener::inbound
