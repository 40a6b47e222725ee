// The resize half of Map (common/xsync/map.hpp, which includes this file at its end): starting a
// resize, helping a running one, and copying buckets into the new table.
#pragma once

#include "common/xsync/map.hpp"

namespace ferrox::common::xsync {

// The caller must be pinned by an epoch Guard, since tables are read here without a lock, and must
// hold no bucket mutex, since Transfer locks the old roots. resize_ctl_ holds the helper count in
// bits 0 to 4, the running flag in bit 5 and a sequence number above.
template <typename K, typename V, typename Hash>
void Map<K, V, Hash>::Resize(Table* known, MapResizeHint hint) {
  using namespace map_detail;
  if (hint == MapResizeHint::kShrink &&
      (grow_only_ || known->n == min_table_len_ || known->SumSize() > ShrinkThreshold(known->n))) {
    return;
  }
  uint64_t c = resize_ctl_.load(std::memory_order_acquire);
  if (c & kRunning) {
    HelpResize(c >> 5);
    return;
  }
  uint64_t idle = c & ~kHelperMask;
  if (!resize_ctl_.compare_exchange_strong(idle, idle + kRunning, std::memory_order_acq_rel)) {
    HelpResize(c >> 5);
    return;
  }
  const uint64_t running = idle + kRunning;

  // Read again under the claim, because another resize may have replaced `known`; the shrink test
  // below is repeated for the same reason.
  Table* t = table_.load(std::memory_order_seq_cst);
  Table* u = nullptr;
  switch (hint) {
    case MapResizeHint::kGrow:
      total_growths_.fetch_add(1, std::memory_order_relaxed);
      u = new Table(t->n * 2, t->seed);
      break;
    case MapResizeHint::kShrink:
      if (min_table_len_ < t->n && t->SumSize() <= ShrinkThreshold(t->n)) {
        total_shrinks_.fetch_add(1, std::memory_order_relaxed);
        u = new Table(t->n / 2, MakeSeed());
      } else {
        std::lock_guard lock(resize_mu_);
        // Nothing was copied and next_table_ is still null, so no helper can have registered and a
        // plain store suffices.
        resize_ctl_.store(running - kRunning + (uint64_t{1} << 6), std::memory_order_release);
        resize_cond_.notify_all();
        return;
      }
      break;
    case MapResizeHint::kClear:
      u = new Table(min_table_len_, MakeSeed());
      break;
  }

  if (hint != MapResizeHint::kClear) {
    resize_idx_.store(0, std::memory_order_relaxed);
    // Stored after the index reset: a helper that sees the new table must claim chunks from 0.
    next_table_.store(u, std::memory_order_seq_cst);
    Transfer(t, u);
  }
  while (resize_ctl_.load(std::memory_order_acquire) & kHelperMask) std::this_thread::yield();

  // Published before the running flag drops, so a writer that finds no resize running also sees
  // the new table and retries there.
  table_.store(u, std::memory_order_seq_cst);
  // Cleared before the next resize can begin, or its helpers could copy into this table.
  next_table_.store(nullptr, std::memory_order_seq_cst);
  {
    std::lock_guard lock(resize_mu_);
    // Clears the flag and steps the sequence: 0x20 becomes 0x40, so a helper that remembers 0x20
    // >> 5 = 1 now reads 2 and stops.
    const uint64_t done = running - kRunning + (uint64_t{1} << 6);
    for (uint64_t expected = running;
         !resize_ctl_.compare_exchange_weak(expected, done, std::memory_order_acq_rel); expected = running) {
      std::this_thread::yield();  // a late helper is registered for a moment
    }
    resize_cond_.notify_all();
  }
  // Grow and shrink share the entries with the new table, so only the buckets go; a cleared table
  // still owns its entries.
  epoch::Retire(t, hint == MapResizeHint::kClear ? &DeleteTableWithEntries : &DeleteTable);
}

template <typename K, typename V, typename Hash>
void Map<K, V, Hash>::HelpResize(uint64_t resize_epoch) {
  using namespace map_detail;
  for (;;) {
    Table* t = table_.load(std::memory_order_seq_cst);
    Table* u = next_table_.load(std::memory_order_seq_cst);
    uint64_t c = resize_ctl_.load(std::memory_order_acquire);
    if ((c >> 5) != resize_epoch) return;
    // There is no table to copy into yet, or it is already published. A clear never sets
    // next_table_, so its helpers loop here until the sequence moves on.
    if (!u || u == t) {
      std::this_thread::yield();
      continue;
    }
    // Registering in the helper count keeps the owner from publishing `u` before this copy ends;
    // at the limit the thread only waits.
    while ((c >> 5) == resize_epoch && static_cast<int>(c & kHelperMask) < ResizeHelperLimit()) {
      if (resize_ctl_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
        Transfer(t, u);
        resize_ctl_.fetch_sub(1, std::memory_order_acq_rel);
        break;
      }
    }
    WaitForResize();
    return;
  }
}

template <typename K, typename V, typename Hash>
void Map<K, V, Hash>::WaitForResize() {
  std::unique_lock lock(resize_mu_);
  resize_cond_.wait(lock, [&] { return !(resize_ctl_.load(std::memory_order_acquire) & map_detail::kRunning); });
}

template <typename K, typename V, typename Hash>
void Map<K, V, Hash>::Transfer(Table* t, Table* u) {
  const auto n = static_cast<int64_t>(t->n);
  // With 4096 buckets and a limit of 7 the stride is 512 / 7 = 73; a 32-bucket table is one chunk.
  const int64_t stride = std::max<int64_t>((n / 8) / ResizeHelperLimit(), map_detail::kMinTransferStride);
  for (;;) {
    int64_t start = resize_idx_.fetch_add(stride, std::memory_order_acq_rel);
    if (start < 0) start = 0;
    if (start >= n) return;
    const int64_t end = std::min(start + stride, n);
    int64_t copied = 0;
    // A grow keeps the seed: old bucket i lands only in new buckets i and i + n, which no other
    // copier writes, so the destination needs no lock.
    const bool lock_dest = u->n <= t->n;
    for (int64_t i = start; i < end; ++i) copied += TransferBucket(&t->buckets[i], u, lock_dest);
    u->AddSize(static_cast<size_t>(start), copied);
  }
}

template <typename K, typename V, typename Hash>
int64_t Map<K, V, Hash>::TransferBucket(Bucket* old_root, Table* u, bool lock_dest) {
  // Waits for a writer that locked the bucket before the running flag was set; later writers see
  // the flag and leave the bucket unchanged.
  std::lock_guard lock(old_root->mu);
  int64_t count = 0;
  for (Bucket* b = old_root; b; b = b->next.load(std::memory_order_relaxed)) {
    for (auto& slot : b->entries) {
      Entry* e = slot.load(std::memory_order_relaxed);
      if (!e) continue;
      // In a grow from 32 to 64 buckets, h >> 7 = 37 moves from bucket 5 to bucket 37.
      const uint64_t h = Hash{}(u->seed, e->key);
      Bucket* root = &u->buckets[(h >> 7) & (u->n - 1)];
      if (lock_dest) {
        std::lock_guard dest(root->mu);
        AppendToBucket(static_cast<uint8_t>(h & 0x7f), e, root);
      } else {
        AppendToBucket(static_cast<uint8_t>(h & 0x7f), e, root);
      }
      ++count;
    }
  }
  return count;
}

// Compares no keys, since the old table held each one once. The caller must hold the root's lock
// or be its only writer.
template <typename K, typename V, typename Hash>
void Map<K, V, Hash>::AppendToBucket(uint8_t tag, Entry* e, Bucket* root) {
  using namespace map_detail;
  Bucket* b = root;
  for (;;) {
    const uint64_t meta = b->meta.load(std::memory_order_relaxed);
    if (const uint64_t free = meta & kMetaMask) {
      const int i = FirstMarkedByte(free);
      b->meta.store(SetByte(meta, tag, i), std::memory_order_release);
      b->entries[i].store(e, std::memory_order_release);
      return;
    }
    Bucket* next = b->next.load(std::memory_order_relaxed);
    if (!next) break;
    b = next;
  }
  auto* nb = new Bucket;
  nb->meta.store(SetByte(kDefaultMeta, tag, 0), std::memory_order_relaxed);
  nb->entries[0].store(e, std::memory_order_relaxed);
  b->next.store(nb, std::memory_order_release);
}

}  // namespace ferrox::common::xsync
