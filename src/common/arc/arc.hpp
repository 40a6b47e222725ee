// ARC: a mutex-protected adaptive replacement cache (Megiddo and Modha). Two lists hold resident
// entries (t1: requested once, t2: at least twice), two ghost lists (b1, b2) remember recently
// demoted keys without their values, and the target size p of t1 adapts to hits on the ghosts.
// Each entry carries an expiry that the cache stores and reports but never acts on.
//
// Every operation takes the cache's mutex, reads included: every hit moves entries between lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/time.hpp"

namespace ferrox::common::arc {

struct SizeOption {
  int64_t size;
};
// The capacity.
inline SizeOption WithSize(int64_t size) { return {size}; }

template <typename K, typename V, typename Hash = std::hash<K>>
class ARC {
 public:
  template <typename... Options>
  explicit ARC(Options... options) {
    (Apply(options), ...);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lock(mutex_);
    if (Entry* e = GetLocked(key)) return {e->value, true};
    return {V{}, false};
  }

  // The value, its expiry (whole seconds, local zone) and true; or V{}, the zero time and false.
  std::tuple<V, Time, bool> GetWithExpire(const K& key) {
    std::lock_guard lock(mutex_);
    if (Entry* e = GetLocked(key)) return {e->value, Time::FromUnix(e->expires).Local(), true};
    return {V{}, Time{}, false};
  }

  void SetWithExpire(const K& key, V value, const Time& expires) {
    std::lock_guard lock(mutex_);
    const int64_t exp = expires.Unix();
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = exp;
      Request(e);
      return;
    }
    ++len_;
    auto e = std::make_unique<Entry>(Entry{key, std::move(value), nullptr, {}, false, exp});
    Request(e.get());
    cache_.emplace(key, std::move(e));
  }

  // Number of entries that hold a value.
  int64_t Len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

  // Empties the cache; the capacity stays.
  void Clear() {
    std::lock_guard lock(mutex_);
    p_ = 0;
    t1_.clear();
    b1_.clear();
    t2_.clear();
    b2_.clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  struct Entry;
  using List = std::list<Entry*>;  // front = most recently used
  struct Entry {
    K key;
    V value;  // V{} while a ghost
    List* ll;  // the list the entry is on; nullptr before its first placement
    typename List::iterator el;
    bool ghost;
    int64_t expires;  // whole Unix seconds
  };

  void Apply(SizeOption o) { c_ = o.size; }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    Request(e);  // a read of a ghost counts as a request too
    return e->ghost ? nullptr : e;
  }

  static int64_t Size(const List& l) { return static_cast<int64_t>(l.size()); }

  void Request(Entry* x) {
    if (x->ll == &t1_ || x->ll == &t2_) {
      SetFront(x, t2_);
      return;
    }
    if (x->ll == &b1_) {
      const int64_t delta = Size(b2_) > Size(b1_) ? Size(b2_) / Size(b1_) : 1;
      p_ = std::min(p_ + delta, c_);
      Replace(x);
      SetFront(x, t2_);
      return;
    }
    if (x->ll == &b2_) {
      const int64_t delta = Size(b1_) > Size(b2_) ? Size(b1_) / Size(b2_) : 1;
      p_ = std::max<int64_t>(p_ - delta, 0);
      Replace(x);
      SetFront(x, t2_);
      return;
    }
    const int64_t l1 = Size(t1_) + Size(b1_);
    if (l1 == c_) {
      if (Size(t1_) < c_) {
        DropBack(b1_);
        Replace(x);
      } else {
        DropBack(t1_);
      }
    } else if (l1 < c_) {
      const int64_t total = l1 + Size(t2_) + Size(b2_);
      if (total >= c_) {
        if (total == 2 * c_) DropBack(b2_);
        Replace(x);
      }
    }
    SetFront(x, t1_);
  }

  // Demotes the back of t1 or of t2 to the front of its ghost list.
  void Replace(Entry* x) {
    const int64_t t1 = Size(t1_);
    if (t1 > 0 && (t1 > p_ || (x->ll == &b2_ && t1 == p_))) {
      Demote(t1_, b1_);
    } else {
      Demote(t2_, b2_);
    }
  }

  void Demote(List& from, List& to) {
    if (from.empty()) return;
    Entry* e = from.back();
    if (!e->ghost) --len_;
    e->value = V{};
    e->ghost = true;
    SetFront(e, to);
  }

  void DropBack(List& l) {
    if (l.empty()) return;
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) --len_;
    const K key = e->key;  // the entry dies with its index slot
    cache_.erase(key);
  }

  void SetFront(Entry* e, List& to) {
    if (e->ll) {
      to.splice(to.begin(), *e->ll, e->el);
    } else {
      to.push_front(e);
    }
    e->el = to.begin();
    e->ll = &to;
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  int64_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

}  // namespace ferrox::common::arc
