// The manager's table of live tracked connections, by id. Every connection joins it once and
// leaves it once, from any I/O thread; listings and lookups by id are rare (the REST and control
// requests). The table is split into shards by the id's bits (random for the ids the engine makes),
// each a small open-addressing hash table under a one-word lock: a join or leave costs one
// uncontended lock and no allocation once the shard has grown to its working size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/utils/uuid.hpp"
#include "common/xsync/bucket_mutex.hpp"

namespace ferrox::tunnel::statistic {

class Tracker;

class ConnectionTable {
 public:
  ConnectionTable() = default;
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Lists `tracker` under `id`, replacing an entry of the same id.
  void Store(const common::utils::UUID& id, const std::shared_ptr<Tracker>& tracker);
  // Takes `id` off the list; nothing when it is not listed.
  void Delete(const common::utils::UUID& id);
  // The tracker listed under `id`; null when none is, or when it is gone already.
  std::shared_ptr<Tracker> Load(const common::utils::UUID& id);

  // Calls f(tracker) for the live listed trackers until f returns false. No lock is held while f
  // runs, so f may join, leave or close anything. Each entry is visited at most once; entries
  // stored or removed meanwhile may or may not be seen.
  template <typename F>
  void Range(F&& f) {
    std::vector<std::weak_ptr<Tracker>> batch;
    for (Shard& shard : shards_) {
      {
        std::lock_guard lock(shard.mu);
        if (shard.size == 0) continue;
        batch.reserve(shard.size);
        for (const Slot& s : shard.slots) {
          if (s.used) batch.push_back(s.tracker);
        }
      }
      for (const auto& w : batch) {
        if (auto t = w.lock(); t && !f(t)) return;
      }
      batch.clear();
    }
  }

 private:
  // Not owning: the connection's own task owns its tracker, and a tracker dropped without Close
  // must not be kept alive by the list (its entry then only names a gone tracker).
  struct Slot {
    common::utils::UUID id;
    bool used = false;
    std::weak_ptr<Tracker> tracker;
  };
  struct alignas(64) Shard {
    common::xsync::BucketMutex mu;
    size_t size = 0;
    std::vector<Slot> slots;  // a power of two long, at most half full; empty until the first join

    Slot* Find(const common::utils::UUID& id, uint64_t h);
    void Resize(size_t len);
  };
  static constexpr size_t kShards = 64;

  static uint64_t Hash(const common::utils::UUID& id);
  Shard& ShardOf(uint64_t h) { return shards_[h >> 58]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace ferrox::tunnel::statistic
