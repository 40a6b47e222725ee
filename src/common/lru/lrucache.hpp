// LruCache: a mutex-protected key-value cache bounded in size (evicting the least recently used
// entry) and optionally in age. Expiry is kept in whole seconds of wall-clock time
// (GetClock().Now()). In stale mode expired entries are kept and handed out with their expiry, and
// the caller decides what an expired entry means.
//
// Every operation takes the cache's mutex. The constructor of GetOrStore, the function of Compute
// and the eviction callback run with it held and must not call back into the same cache.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace ferrox::common::lru {

struct AgeOption {
  int64_t seconds;
};
struct SizeOption {
  int64_t size;
};
struct UpdateAgeOnGetOption {};
struct StaleOption {
  bool stale;
};
template <typename F>
struct EvictOption {
  F callback;
};

// Life of an entry written by Set, GetOrStore or Compute; 0 (the default) = never expires.
inline AgeOption WithAge(int64_t seconds) { return {seconds}; }
// Most entries kept; 0 (the default) or negative = unbounded.
inline SizeOption WithSize(int64_t size) { return {size}; }
// A read extends the entry's life to now + age.
inline UpdateAgeOnGetOption WithUpdateAgeOnGet() { return {}; }
// Expired entries are kept and returned.
inline StaleOption WithStale(bool stale) { return {stale}; }
// Called with (key, value) for every entry removed by eviction, expiry, Delete or a deleting
// Compute.
template <typename F>
EvictOption<F> WithEvict(F callback) {
  return {std::move(callback)};
}

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  template <typename... Options>
  explicit LruCache(Options&&... options) {
    (Apply(std::forward<Options>(options)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  // The value, its expiry (whole seconds, local zone) and true; or V{}, the zero time and false.
  std::tuple<V, Time, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, Time::FromUnix(e->expires).Local(), true};
    return {V{}, Time{}, false};
  }

  // Whether the key is held, expired or not; the recency order is unchanged.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return index_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    StoreLocked(key, std::move(value), OwnExpiry());
  }

  void SetWithExpire(const K& key, V value, const Time& expires) {
    std::lock_guard lock(mu_);
    StoreLocked(key, std::move(value), expires.Unix());
  }

  // The live value and true, or stores construct() (with the lock held) and returns it with false.
  template <typename F>
  std::pair<V, bool> GetOrStore(const K& key, F&& construct) {
    std::lock_guard lock(mu_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    V value = construct();
    StoreLocked(key, value, OwnExpiry());
    return {std::move(value), false};
  }

  // fn(old value, loaded) returns (new value, delete). Deleting gives (V{}, false); otherwise the
  // new value is stored as Set does and returned with true.
  template <typename F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    auto [value, remove] = e ? fn(static_cast<const V&>(e->value), true) : fn(V{}, false);
    if (remove) {
      if (e) DeleteLocked(index_.find(key)->second);
      return {V{}, false};
    }
    StoreLocked(key, value, OwnExpiry());
    return {std::move(value), true};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) DeleteLocked(it->second);
  }

  // Drops every entry without calling the eviction callback; options stay.
  void Clear() {
    std::lock_guard lock(mu_);
    index_ = {};
    lru_ = {};
  }

  // Replaces the target's entries with copies of this cache's (value and expiry), in this cache's
  // recency order. The target's options are kept; no expiry check, no callback.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::scoped_lock lock(mu_, target.mu_);
    target.index_ = {};
    target.lru_ = {};
    for (const Entry& e : lru_) {
      target.lru_.push_back(e);
      target.index_.emplace(e.key, std::prev(target.lru_.end()));
    }
  }

  size_t LenForTest() {
    std::lock_guard lock(mu_);
    return lru_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // whole Unix seconds; 0 when the cache has no age
  };
  using List = std::list<Entry>;

  void Apply(AgeOption o) { max_age_ = o.seconds; }
  void Apply(SizeOption o) { max_size_ = o.size; }
  void Apply(UpdateAgeOnGetOption) { update_age_on_get_ = true; }
  void Apply(StaleOption o) { stale_return_ = o.stale; }
  template <typename F>
  void Apply(EvictOption<F> o) {
    on_evict_ = std::move(o.callback);
  }

  static int64_t NowSeconds() { return GetClock().Now().Unix(); }
  bool AgeingActive() const { return !stale_return_ && max_age_ > 0; }
  int64_t OwnExpiry() const { return max_age_ > 0 ? NowSeconds() + max_age_ : 0; }

  Entry* GetLocked(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    auto node = it->second;
    if (AgeingActive() && NowSeconds() >= node->expires) {
      DeleteLocked(node);
      Sweep();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, node);
    if (max_age_ > 0 && update_age_on_get_) node->expires = NowSeconds() + max_age_;
    return &*node;
  }

  void StoreLocked(const K& key, V value, int64_t expires) {
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      it->second->value = std::move(value);
      it->second->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      index_.emplace(key, std::prev(lru_.end()));
      if (max_size_ > 0 && static_cast<int64_t>(lru_.size()) > max_size_) DeleteLocked(lru_.begin());
    }
    Sweep();
  }

  // Removes expired entries from the front, stopping at the first live one.
  void Sweep() {
    if (!AgeingActive()) return;
    const int64_t now = NowSeconds();
    while (!lru_.empty() && now >= lru_.front().expires) DeleteLocked(lru_.begin());
  }

  void DeleteLocked(typename List::iterator node) {
    Entry e = std::move(*node);
    index_.erase(e.key);
    lru_.erase(node);
    if (on_evict_) on_evict_(e.key, e.value);
  }

  int64_t max_age_ = 0;
  int64_t max_size_ = 0;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> index_;
  List lru_;  // front = least recently used
  bool update_age_on_get_ = false;
  bool stale_return_ = false;
  EvictCallback on_evict_;
};

}  // namespace ferrox::common::lru
