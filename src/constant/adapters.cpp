#include "constant/adapters.hpp"

#include <mutex>

#include "common/json/writer.hpp"
#include "common/xsync/bucket_mutex.hpp"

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

// An idle dialed connection holds one of these: the lists nearly every connection leaves empty
// are made on first use.
struct Connection::State {
  common::xsync::BucketMutex mu;
  Chain chains;
  // None while every provider name is "" (configured proxies).
  std::unique_ptr<Chain> provider_chains;
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> kept;
};

Connection::~Connection() { delete state_.load(std::memory_order_acquire); }

Connection::State& Connection::Made() {
  State* state = state_.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  auto made = std::make_unique<State>();
  if (state_.compare_exchange_strong(state, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *state;  // another thread made it first
}

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  std::string name = adapter.Name();
  std::string provider = adapter.ProxyInfo().ProviderName;
  State& state = Made();
  std::lock_guard lock(state.mu);
  state.chains.push_back(std::move(name));
  if (!provider.empty() || state.provider_chains) {
    if (!state.provider_chains) state.provider_chains = std::make_unique<Chain>();
    state.provider_chains->resize(state.chains.size() - 1);
    state.provider_chains->push_back(std::move(provider));
  }
}

void Connection::KeepAlive(std::shared_ptr<const void> ref) {
  State& state = Made();
  std::lock_guard lock(state.mu);
  if (!state.kept) state.kept = std::make_unique<std::vector<std::shared_ptr<const void>>>();
  state.kept->push_back(std::move(ref));
}

Chain Connection::Chains() const {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return {};
  std::lock_guard lock(state->mu);
  return state->chains;
}

Chain Connection::ProviderChains() const {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return {};
  std::lock_guard lock(state->mu);
  Chain out = state->provider_chains ? *state->provider_chains : Chain();
  out.resize(state->chains.size());
  return out;
}

}  // namespace ferrox::constant
