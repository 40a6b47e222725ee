/*
 * Turns adapter kinds, chains and health records into text or JSON, and keeps the chain of names
 * for each dialed connection. A connection's state is allocated on the first append or KeepAlive
 * and then guarded by its own lock, so readers that find no state return an empty chain without
 * locking. An append never edits a published chain: it copies the names, adds one and stores what
 * ShareChain returns, which lets connections with equal chains share one object.
 */
#include "constant/adapters.hpp"

#include <array>
#include <mutex>

#include "common/json/writer.hpp"
#include "common/xsync/bucket_mutex.hpp"

namespace ferrox::constant {

namespace {
// Indexed by the enumerator's value, so the order must follow AdapterType: kSelector is 7 and
// reads the eighth text.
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

ChainRef ShareChain(Chain chain) {
  // A few recent chains per thread: an I/O thread dials through a handful of routes at a time, and
  // a connection's record asks for the chain its connection was just given.
  constexpr size_t kKept = 4;
  thread_local std::array<ChainRef, kKept> recent;
  thread_local size_t next = 0;
  for (const ChainRef& c : recent) {
    if (c && *c == chain) return c;
  }
  ChainRef made = std::make_shared<const Chain>(std::move(chain));
  // Slots are overwritten in turn, 0 to 3 and back to 0; a hit above does not move next, and an
  // evicted chain lives on while a connection holds it.
  recent[next] = made;
  next = (next + 1) % kKept;
  return made;
}

// An idle dialed connection holds one of these: the lists nearly every connection leaves empty
// are made on first use.
struct Connection::State {
  common::xsync::BucketMutex mu;
  ChainRef chains;  // null while empty
  // None while every provider name is "" (configured proxies).
  std::unique_ptr<Chain> provider_chains;
  std::unique_ptr<std::vector<std::shared_ptr<const void>>> kept;
};

Connection::~Connection() { delete state_.load(std::memory_order_acquire); }

Connection::State& Connection::Made() {
  State* state = state_.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  auto made = std::make_unique<State>();
  // Threads may race to here. One exchange wins and the connection takes ownership through
  // release(); a loser's exchange loads the winner's pointer into state, and its own unused State
  // is freed by the unique_ptr.
  if (state_.compare_exchange_strong(state, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *state;  // another thread made it first
}

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  std::string name = adapter.Name();
  std::string provider = adapter.ProxyInfo().ProviderName;
  State& state = Made();
  std::lock_guard lock(state.mu);
  Chain chains = state.chains ? *state.chains : Chain();
  chains.push_back(std::move(name));
  const size_t length = chains.size();
  state.chains = ShareChain(std::move(chains));
  if (!provider.empty() || state.provider_chains) {
    if (!state.provider_chains) state.provider_chains = std::make_unique<Chain>();
    // The provider list may start late, so earlier names are padded with "": when the third name
    // is the first with a provider, the list becomes "", "", provider.
    state.provider_chains->resize(length - 1);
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
  return state->chains ? *state->chains : Chain();
}

Chain Connection::ProviderChains() const {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr) return {};
  std::lock_guard lock(state->mu);
  Chain out = state->provider_chains ? *state->provider_chains : Chain();
  // With no provider list this yields one "" per name, keeping both results the same length.
  out.resize(state->chains ? state->chains->size() : 0);
  return out;
}

}  // namespace ferrox::constant
