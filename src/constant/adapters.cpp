#include "constant/adapters.hpp"

#include "common/json/writer.hpp"

namespace ferrox::constant {

namespace {
constexpr std::array<std::string_view, 29> kAdapterTypeTexts{
    "Direct",   "Reject", "RejectDrop", "Compatible",  "Pass",    "Dns",       "Relay",     "Selector",
    "Fallback", "URLTest", "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell", "Socks5", "Http",
    "Vmess",    "Vless",  "Trojan",     "Hysteria",    "Hysteria2", "WireGuard", "Tuic",    "Ssh",
    "Mieru",    "AnyTLS", "Sudoku",     "Masque",      "TrustTunnel"};
}  // namespace

std::string_view String(AdapterType t) { return detail::EnumText(t, kAdapterTypeTexts, "Unknown"); }

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      return fmt::format("{}[{}]", back(), front());
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

void Chain::WriteJSON(common::json::Writer& w) const {
  w.BeginArray();
  for (const auto& name : *this) w.String(name);
  w.EndArray();
}

void DelayHistory::WriteJSON(common::json::Writer& w) const {
  w.BeginObject().Member("time", Time).Member("delay", Delay).EndObject();
}

void ProxyState::WriteJSON(common::json::Writer& w) const {
  w.BeginObject().Member("alive", Alive).Member("history", History).EndObject();
}

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  std::string name = adapter.Name();
  std::string provider = adapter.ProxyInfo().ProviderName;
  std::lock_guard lock(chains_mu_);
  chains_.push_back(std::move(name));
  provider_chains_.push_back(std::move(provider));
}

void Connection::KeepAlive(std::shared_ptr<const void> ref) {
  std::lock_guard lock(chains_mu_);
  kept_.push_back(std::move(ref));
}

Chain Connection::Chains() const {
  std::lock_guard lock(chains_mu_);
  return chains_;
}

Chain Connection::ProviderChains() const {
  std::lock_guard lock(chains_mu_);
  return provider_chains_;
}

}  // namespace ferrox::constant
