// The process-wide traffic accounting: the live tracked connections by id, byte counters of all
// traffic and of proxied traffic only, their per-second rates, and the engine's resident memory.
// Counting is lock-free and allocation-free: it runs on every relayed read and write.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/utils/uuid.hpp"
#include "constant/adapters.hpp"
#include "constant/metadata.hpp"
#include "constant/rule.hpp"
#include "tunnel/statistic/connection_table.hpp"

namespace ferrox::common::json {
class Writer;
}

namespace ferrox::tunnel::statistic {

// The outbound name whose traffic is not proxied.
inline constexpr std::string_view kDirectName = "DIRECT";

// What the connection list shows of one tracked connection. The totals grow while the connection
// is used; every other field is written before the tracker is published and never again.
struct TrackerInfo {
  common::utils::UUID UUID;
  constant::MetadataPtr Metadata;  // shared with the tunnel: later changes show in later listings
  std::atomic<int64_t> UploadTotal{0};
  std::atomic<int64_t> DownloadTotal{0};
  ferrox::Time Start;
  constant::ChainRef Chain;  // null: none
  // Left empty with BlankProviders set when it has one "" per name of Chain (configured proxies):
  // the JSON shows them all the same, and an idle connection holds no list of blank names.
  constant::Chain ProviderChain;
  bool BlankProviders = false;
  std::string_view Rule;  // a rule type's name: static text
  std::string RulePayload;

  // {"id","metadata","upload","download","start","chains","providerChains","rule","rulePayload"};
  // empty chains as null.
  void WriteJSON(common::json::Writer& w) const;
};
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;

// A tracked connection as the manager keeps it.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual constant::Chain Chains() const = 0;
  virtual Error Close() = 0;
  virtual std::string ID() const = 0;
  // The record shares the tracker's ownership: it is part of the tracker's own allocation, and a
  // snapshot that holds it keeps the tracker (closed or not) until the snapshot is dropped.
  virtual TrackerInfoPtr Info() const = 0;
  virtual constant::Chain ProviderChains() const = 0;
  virtual std::string RemoteDestination() const = 0;
  // The JSON form of Info().
  void WriteJSON(common::json::Writer& w) const { Info()->WriteJSON(w); }
  std::string MarshalJSON() const;
};
using TrackerPtr = std::shared_ptr<Tracker>;

// The connection list with the totals of all traffic.
struct Snapshot {
  int64_t DownloadTotal = 0;
  int64_t UploadTotal = 0;
  std::vector<TrackerInfoPtr> Connections;  // null in JSON when empty
  uint64_t Memory = 0;

  void WriteJSON(common::json::Writer& w) const;
  std::string MarshalJSON() const;
};

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident set in bytes
  uint64_t VMS = 0;  // virtual size in bytes
};
// The memory figures of process `pid` (process_memory.cpp, process_memory_windows.cpp).
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

class Manager {
 public:
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs the join hook (when installed) with the tracker, then registers it under its ID,
  // replacing an entry of the same id.
  void Join(const TrackerPtr& t);
  // The same, for a caller that has the tracker's ID at hand.
  void Join(const TrackerPtr& t, const common::utils::UUID& id);
  void Leave(const TrackerPtr& t) { Leave(t->Info()->UUID); }
  void Leave(const common::utils::UUID& id) { connections_.Delete(id); }
  void Leave(std::string_view id);
  // The tracker listed under the canonical text of its ID; null for any other text.
  TrackerPtr Get(std::string_view id);
  // Visits the registered trackers until `visit` returns false.
  void Range(const std::function<bool(const TrackerPtr&)>& visit);
  Snapshot GetSnapshot();

  // Counts bytes written to (upload) or read from (download) an outbound; `outbound` is the
  // first entry of the connection's chain, and anything but exactly "DIRECT" counts as proxied.
  void PushUploaded(int64_t n, std::string_view outbound) { Push(n, outbound != kDirectName, kUp); }
  void PushDownloaded(int64_t n, std::string_view outbound) { Push(n, outbound != kDirectName, kDown); }

  // (upload, download) of the last completed second.
  std::pair<int64_t, int64_t> Now() const { return NowTraffic(false); }
  // (upload, download) since start or the last reset.
  std::pair<int64_t, int64_t> Total() const { return TotalTraffic(false); }
  std::pair<int64_t, int64_t> NowTraffic(bool only_proxy) const;
  std::pair<int64_t, int64_t> TotalTraffic(bool only_proxy) const;
  // Refreshes the resident-memory reading and returns it (the previous one when the query fails).
  uint64_t Memory();
  void ResetStatistic();

  // One step of the one-second ticker: the counts since the last tick become the rates.
  void Tick();
  // The ticker: Tick() once a second, for ever.
  Task<void> Handle();

 private:
  enum Direction { kUp = 0, kDown = 1 };
  // The counts are kept per thread, a cache line each, and added up when read: the relays of all
  // threads count every chunk they move, and one shared line would pass between the cores each time.
  struct alignas(64) Slot {
    using Pair = std::atomic<int64_t>[2];  // by Direction
    Pair temp{};  // since the last tick
    Pair total{};
    Pair proxy_temp{};
    Pair proxy_total{};
  };
  static constexpr size_t kSlots = 16;
  // The calling thread's slot: threads take them in turn (more threads than slots share).
  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  void Push(int64_t n, bool proxied, Direction d) {
    Slot& s = slots_[ThreadSlot()];
    s.temp[d].fetch_add(n, std::memory_order_relaxed);
    s.total[d].fetch_add(n, std::memory_order_relaxed);
    if (proxied) {
      s.proxy_temp[d].fetch_add(n, std::memory_order_relaxed);
      s.proxy_total[d].fetch_add(n, std::memory_order_relaxed);
    }
  }
  // The sum of one count over the slots.
  int64_t Sum(Slot::Pair Slot::*count, Direction d) const;
  // Takes the counts since the last tick out of the slots.
  int64_t TakeTemp(Slot::Pair Slot::*count, Direction d);
  void UpdateMemory();

  // Not owning: the connection's own task owns the tracker. Keyed by the ID's bytes, not its text:
  // an entry per idle connection.
  ConnectionTable connections_;
  Slot slots_[kSlots];
  std::atomic<int64_t> blip_[2]{};        // the last completed second, by Direction
  std::atomic<int64_t> proxy_blip_[2]{};
  int32_t pid_;
  std::atomic<uint64_t> memory_{0};
};

// The process-wide manager; its ticker starts with it.
Manager& DefaultManager();

// The hook told of every new tracked connection, in the registering task, before the connection
// is listed. Installed once by the control channel; empty until then.
using JoinNotifyFn = std::function<void(const TrackerPtr&)>;
void SetJoinNotify(JoinNotifyFn fn);

}  // namespace ferrox::tunnel::statistic
