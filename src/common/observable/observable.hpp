// Observable: a feed that fans each item out to every current subscriber. Publishing never waits:
// each subscriber has its own bounded queue, and a full queue misses the item (see Subscription).
// Items reach every subscriber in the order in which Emit calls took the feed's lock.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "common/observable/subscription.hpp"

namespace ferrox::common::observable {

inline constexpr std::string_view kErrClosed = "observable is closed";

template <typename T>
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // A new subscriber queue whose Receive runs on `ex`. Fails once the feed is closed.
  Result<SubscriptionPtr<T>> Subscribe(const Executor& ex) {
    std::lock_guard lock(mux_);
    if (done_) return Error::New(std::string(kErrClosed));
    auto sub = std::make_shared<Subscription<T>>(ex);
    listener_.push_back(sub);
    return sub;
  }

  // Removes the subscription and closes its queue; an unknown (or already removed) one is ignored.
  void UnSubscribe(const SubscriptionPtr<T>& sub) {
    std::lock_guard lock(mux_);
    auto it = std::find(listener_.begin(), listener_.end(), sub);
    if (it == listener_.end()) return;
    (*it)->Close();
    listener_.erase(it);
  }

  // Offers `item` to every subscriber. Returns the number of subscribers that missed it because
  // their queue was full.
  size_t Emit(const T& item) {
    std::lock_guard lock(mux_);
    size_t dropped = 0;
    for (const auto& sub : listener_) {
      if (!sub->Emit(item)) ++dropped;
    }
    return dropped;
  }

  // Ends the feed: every subscriber's queue is closed and later Subscribe calls fail.
  void Close() {
    std::lock_guard lock(mux_);
    if (done_) return;
    done_ = true;
    for (const auto& sub : listener_) sub->Close();
    listener_.clear();
  }

  size_t SubscriberCount() const {
    std::lock_guard lock(mux_);
    return listener_.size();
  }

 private:
  mutable std::mutex mux_;
  std::vector<SubscriptionPtr<T>> listener_;  // a handful at most: a list scans faster than a map
  bool done_ = false;
};

}  // namespace ferrox::common::observable
