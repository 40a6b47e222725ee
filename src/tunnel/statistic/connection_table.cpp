#include "tunnel/statistic/connection_table.hpp"

#include <cstring>
#include <utility>

namespace ferrox::tunnel::statistic {
namespace {

constexpr size_t kMinSlots = 16;

}  // namespace

uint64_t ConnectionTable::Hash(const common::utils::UUID& id) {
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Both halves mixed in: the top bits choose the shard, the low bits the slot.
  uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ull);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

ConnectionTable::Slot* ConnectionTable::Shard::Find(const common::utils::UUID& id, uint64_t h) {
  if (slots.empty()) return nullptr;
  const size_t mask = slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots[i];
    if (!s.used) return nullptr;
    if (s.id == id) return &s;
  }
}

void ConnectionTable::Shard::Resize(size_t len) {
  std::vector<Slot> old(len);
  old.swap(slots);
  const size_t mask = len - 1;
  for (Slot& s : old) {
    if (!s.used) continue;
    size_t i = Hash(s.id) & mask;
    while (slots[i].used) i = (i + 1) & mask;
    slots[i] = std::move(s);
  }
}

void ConnectionTable::Store(const common::utils::UUID& id, const std::shared_ptr<Tracker>& tracker) {
  const uint64_t h = Hash(id);
  Shard& shard = ShardOf(h);
  std::weak_ptr<Tracker> weak = tracker;
  std::lock_guard lock(shard.mu);
  if (Slot* s = shard.Find(id, h)) {
    s->tracker.swap(weak);  // the replaced reference is dropped after the unlock
    return;
  }
  if ((shard.size + 1) * 2 > shard.slots.size()) shard.Resize(std::max(kMinSlots, shard.slots.size() * 2));
  const size_t mask = shard.slots.size() - 1;
  size_t i = h & mask;
  while (shard.slots[i].used) i = (i + 1) & mask;
  Slot& s = shard.slots[i];
  s.id = id;
  s.used = true;
  s.tracker.swap(weak);
  ++shard.size;
}

void ConnectionTable::Delete(const common::utils::UUID& id) {
  const uint64_t h = Hash(id);
  Shard& shard = ShardOf(h);
  std::weak_ptr<Tracker> removed;  // released after the unlock
  std::lock_guard lock(shard.mu);
  Slot* found = shard.Find(id, h);
  if (found == nullptr) return;
  auto& slots = shard.slots;
  const size_t mask = slots.size() - 1;
  size_t hole = static_cast<size_t>(found - slots.data());
  removed.swap(found->tracker);
  // Backward shift: every entry of the run after the hole that may sit in it moves up, so that a
  // probe never meets a hole before the entry it looks for.
  for (size_t j = (hole + 1) & mask; slots[j].used; j = (j + 1) & mask) {
    const size_t home = Hash(slots[j].id) & mask;
    // The entry at j may move to the hole when its home is not in the cyclic range (hole, j].
    const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (stays) continue;
    slots[hole].id = slots[j].id;
    slots[hole].tracker = std::move(slots[j].tracker);
    hole = j;
  }
  slots[hole].used = false;
  slots[hole].tracker.reset();
  --shard.size;
  if (slots.size() > kMinSlots && shard.size * 8 < slots.size()) shard.Resize(slots.size() / 2);
}

std::shared_ptr<Tracker> ConnectionTable::Load(const common::utils::UUID& id) {
  const uint64_t h = Hash(id);
  Shard& shard = ShardOf(h);
  std::lock_guard lock(shard.mu);
  const Slot* s = shard.Find(id, h);
  return s != nullptr ? s->tracker.lock() : nullptr;
}

}  // namespace ferrox::tunnel::statistic
