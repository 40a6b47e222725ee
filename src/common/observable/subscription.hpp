// Subscription: the read side of one subscriber's bounded queue on a feed. The feed offers items
// without ever waiting: an item that finds the queue full is dropped for this subscriber only, so
// a reader that stalls can never hold up the code that publishes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox::common::observable {

template <typename T>
class Subscription {
 public:
  // Room for this many undelivered items; more are dropped until the reader catches up.
  static constexpr size_t kCapacity = 200;

  // `ex` is the executor of the task that will await Receive.
  // (One slot beyond the capacity is kept for the end-of-queue marker.)
  explicit Subscription(const Executor& ex) : channel_(ex, kCapacity + 1) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next item, or nullopt once the subscription was closed (unsubscribed, or the feed
  // closed) and the items queued before that were read. Call from one task at a time.
  Task<std::optional<T>> Receive() {
    auto [ec, item] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return Taken(ec, std::move(item));
  }

  // The next item if one is queued; never waits.
  std::optional<T> TryReceive() {
    std::optional<T> out;
    channel_.try_receive([&](boost::system::error_code ec, T item) { out = Taken(ec, std::move(item)); });
    return out;
  }

  // Blocks the calling thread up to `timeout` for the next item (synchronous readers and tests;
  // never from an I/O thread). nullopt on timeout or once closed.
  std::optional<T> ReceiveFor(Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto item = TryReceive()) return item;
      if (closed_) return std::nullopt;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout) return TryReceive();
    }
  }

  // Offers `item`; false when the queue is full or closed (the item is dropped). Never waits.
  bool Emit(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || queued_.load(std::memory_order_acquire) >= static_cast<int64_t>(kCapacity)) return false;
    if (!channel_.try_send(boost::system::error_code{}, std::move(item))) return false;
    queued_.fetch_add(1, std::memory_order_acq_rel);
    wake_.notify_one();
    return true;
  }

  // Closes the queue the first time; later calls do nothing. Readers get what was queued before
  // and then the end.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The spare slot always has room for the marker: Emit stops at kCapacity.
    channel_.try_send(asio::experimental::error::channel_closed, T{});
    wake_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

  // Accounts for one received message; the end marker closes the channel so that later receives
  // end at once.
  std::optional<T> Taken(boost::system::error_code ec, T&& item) {
    if (ec) {
      channel_.close();
      return std::nullopt;
    }
    queued_.fetch_sub(1, std::memory_order_acq_rel);
    return std::optional<T>(std::move(item));
  }

  Channel channel_;
  mutable std::mutex mu_;  // orders Emit/Close against the blocking reader's wait
  std::condition_variable wake_;
  bool closed_ = false;
  std::atomic<int64_t> queued_{0};  // items sent and not yet received (may lag by one either way)
};

template <typename T>
using SubscriptionPtr = std::shared_ptr<Subscription<T>>;

}  // namespace ferrox::common::observable
