/*
 * Keeps the list of tracked connections and the traffic counters, and renders both as JSON.
 * Traffic is counted in several slots, which are summed when a total is read. Once a second Handle
 * calls Tick, which empties the temporary counters into the blip values that NowTraffic reports,
 * while the totals keep growing until ResetStatistic. The counters are relaxed atomics, so figures
 * read together need not belong to the same instant.
 */
#include "tunnel/statistic/manager.hpp"

#include <unistd.h>


#include "base/clock.hpp"
#include "common/atomic/slot.hpp"
#include "common/json/writer.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::tunnel::statistic {
namespace {

// The join hook: read once per new connection, replaced rarely.
common::atomic::Slot<const JoinNotifyFn>& JoinNotifySlot() {
  static common::atomic::Slot<const JoinNotifyFn> slot;
  return slot;
}

void WriteChain(common::json::Writer& w, const constant::Chain& chain) {
  // An empty chain is written as null, not as an empty array.
  if (chain.empty()) {
    w.Null();
    return;
  }
  chain.WriteJSON(w);
}

// A provider chain of `n` blank names, as the connection reported it.
void WriteBlankChain(common::json::Writer& w, size_t n) {
  if (n == 0) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (size_t i = 0; i < n; ++i) w.String("");
  w.EndArray();
}

}  // namespace

void TrackerInfo::WriteJSON(common::json::Writer& w) const {
  // UUID.String()'s text, without a heap block.
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits and 4 hyphens, with no terminator, hence the explicit length below. Hyphens
  // before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits; a byte 0x3f becomes "3"
  // and then "f".
  char id[36];
  for (size_t i = 0, at = 0; i < UUID.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id[at++] = '-';
    id[at++] = kHex[UUID.bytes[i] >> 4];
    id[at++] = kHex[UUID.bytes[i] & 0xf];
  }
  w.BeginObject().Member("id", std::string_view(id, sizeof id)).Key("metadata");
  if (Metadata) {
    Metadata->WriteJSON(w);
  } else {
    w.Null();
  }
  w.Member("upload", UploadTotal.load(std::memory_order_relaxed))
      .Member("download", DownloadTotal.load(std::memory_order_relaxed))
      .Member("start", Start.Local())
      .Key("chains");
  // A missing chain is written like an empty one.
  WriteChain(w, Chain ? *Chain : constant::Chain());
  w.Key("providerChains");
  // One blank name per entry of the chain, so a chain of two gives two empty strings.
  if (BlankProviders) {
    WriteBlankChain(w, Chain ? Chain->size() : 0);
  } else {
    WriteChain(w, ProviderChain);
  }
  w.Member("rule", Rule).Member("rulePayload", RulePayload).EndObject();
}

std::string Tracker::MarshalJSON() const {
  common::json::Writer w(1024);  // a record is some 700 bytes
  WriteJSON(w);
  return w.Take();
}

void Snapshot::WriteJSON(common::json::Writer& w) const {
  w.BeginObject().Member("downloadTotal", DownloadTotal).Member("uploadTotal", UploadTotal).Key("connections");
  if (Connections.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& info : Connections) info->WriteJSON(w);
    w.EndArray();
  }
  w.Member("memory", Memory).EndObject();
}

std::string Snapshot::MarshalJSON() const {
  common::json::Writer w;
  WriteJSON(w);
  return w.Take();
}

Manager::Manager() : pid_(static_cast<int32_t>(::getpid())) {}

namespace {

// The ID whose canonical text is `text`: upper case, braces or missing hyphens name no connection.
std::optional<common::utils::UUID> CanonicalID(std::string_view text) {
  auto id = common::utils::UUID::Parse(text);
  // Parse alone accepts more spellings than the canonical one, so the parsed ID is turned back
  // into text and compared.
  if (!id || id.value().String() != text) return std::nullopt;
  return id.value();
}

}  // namespace

void Manager::Join(const TrackerPtr& t) { Join(t, t->Info()->UUID); }

void Manager::Join(const TrackerPtr& t, const common::utils::UUID& id) {
  // The hook runs before the connection is listed, so a lookup by id from inside it does not find
  // this tracker yet.
  if (auto notify = JoinNotifySlot().Load()) (*notify)(t);
  connections_.Store(id, t);
}

void Manager::Leave(std::string_view id) {
  if (auto key = CanonicalID(id)) Leave(*key);
}

TrackerPtr Manager::Get(std::string_view id) {
  auto key = CanonicalID(id);
  return key ? connections_.Load(*key) : nullptr;
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& visit) { connections_.Range(visit); }

Snapshot Manager::GetSnapshot() {
  Snapshot s;
  Range([&](const TrackerPtr& t) {
    // The snapshot shares the live info objects, so their byte counts can still grow before it is
    // written out.
    s.Connections.push_back(t->Info());
    return true;
  });
  s.DownloadTotal = Sum(&Slot::total, kDown);
  s.UploadTotal = Sum(&Slot::total, kUp);
  // The last stored reading; only UpdateMemory refreshes it.
  s.Memory = memory_.load(std::memory_order_relaxed);
  return s;
}

// The member pointer selects which counter pair of each slot is added up, so one loop serves both
// the overall and the proxy totals.
int64_t Manager::Sum(Slot::Pair Slot::*count, Direction d) const {
  int64_t sum = 0;
  for (const Slot& s : slots_) sum += (s.*count)[d].load(std::memory_order_relaxed);
  return sum;
}

int64_t Manager::TakeTemp(Slot::Pair Slot::*count, Direction d) {
  int64_t sum = 0;
  // Reading and zeroing are one atomic step: bytes added at the same moment land either in this
  // sum or in the next one, and none are lost. Slots holding 300 and 200 return 500 and are left
  // at 0.
  for (Slot& s : slots_) sum += (s.*count)[d].exchange(0, std::memory_order_relaxed);
  return sum;
}

std::pair<int64_t, int64_t> Manager::NowTraffic(bool only_proxy) const {
  const std::atomic<int64_t>* blip = only_proxy ? proxy_blip_ : blip_;
  // Upload comes first in the pair, as in TotalTraffic.
  return {blip[kUp].load(std::memory_order_relaxed), blip[kDown].load(std::memory_order_relaxed)};
}

std::pair<int64_t, int64_t> Manager::TotalTraffic(bool only_proxy) const {
  auto count = only_proxy ? &Slot::proxy_total : &Slot::total;
  return {Sum(count, kUp), Sum(count, kDown)};
}

uint64_t Manager::Memory() {
  UpdateMemory();
  return memory_.load(std::memory_order_relaxed);
}

void Manager::UpdateMemory() {
  // When the query fails, the previous reading stays.
  if (auto stat = GetMemoryInfo(pid_)) memory_.store(stat->RSS, std::memory_order_relaxed);
}

void Manager::ResetStatistic() {
  // Each counter is cleared on its own, so traffic counted meanwhile may survive in one and vanish
  // from another. The per-connection totals are not touched.
  for (Slot& s : slots_) {
    for (Slot::Pair* pair : {&s.temp, &s.total, &s.proxy_temp, &s.proxy_total}) {
      for (auto& v : *pair) v.store(0, std::memory_order_relaxed);
    }
  }
  for (std::atomic<int64_t>* blip : {blip_, proxy_blip_}) {
    for (Direction d : {kUp, kDown}) blip[d].store(0, std::memory_order_relaxed);
  }
}

// Needs a single regular caller: a second call within the same second would replace the blip
// values with the few bytes counted since the first.
void Manager::Tick() {
  for (Direction d : {kUp, kDown}) {
    blip_[d].store(TakeTemp(&Slot::temp, d), std::memory_order_relaxed);
    proxy_blip_[d].store(TakeTemp(&Slot::proxy_temp, d), std::memory_order_relaxed);
  }
}

Task<void> Manager::Handle() {
  Duration next = GetClock().Monotonic();
  for (;;) {
    // Counted from the previous deadline rather than from now, so the time Tick takes does not add
    // up to a drift.
    next += std::chrono::seconds(1);
    // A clock that jumped (a test's clock installed or removed) restarts the beat from now
    // rather than catching up second by second.
    const Duration now = GetClock().Monotonic();
    // With next at 11 s and the clock at 15 s, next becomes 16 s; at 11.4 s the deadline is kept
    // and the beat catches up.
    if (next < now - std::chrono::seconds(1) || next > now + std::chrono::seconds(1)) next = now + std::chrono::seconds(1);
    co_await SleepUntil(next);
    Tick();
  }
}

Manager& DefaultManager() {
  static Manager* const manager = [] {
    // Never deleted, because the spawned ticker works on this object and its loop has no end. The
    // static initializer runs once, so there is one ticker however many threads call first.
    auto* m = new Manager();
    common::runtime::Spawn(m->Handle(), "statistic ticker");
    return m;
  }();
  return *manager;
}

void SetJoinNotify(JoinNotifyFn fn) {
  // An empty function is stored as null, which Join tests for; wrapped in a pointer it would pass
  // that test and be called.
  JoinNotifySlot().Store(fn ? std::make_shared<const JoinNotifyFn>(std::move(fn)) : nullptr);
}

}  // namespace ferrox::tunnel::statistic
