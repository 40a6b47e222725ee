// What one shared call is made of, for the keyed group and for the single call: the result its
// callers receive, running the function so that a throw becomes an error, and the queues of the
// callers that wait for it.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/singleflight/panic_error.hpp"

namespace ferrox::common::singleflight {

// What a call delivers: its value and error, and whether other callers shared it.
template <typename V>
struct Result {
  V Val{};
  Error Err;
  bool Shared = false;
};

// A queue with room for the one Result of a waiting caller.
template <typename V>
using ResultChan = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<V>)>;
template <typename V>
using ResultChanPtr = std::shared_ptr<ResultChan<V>>;

// Runs fn (() -> Task<ferrox::Result<V>>); a function that throws yields a panic error.
template <typename V, typename F>
Task<Result<V>> Invoke(F& fn) {
  Result<V> out;
  try {
    ferrox::Result<V> r = co_await fn();
    if (r) {
      out.Val = std::move(r).value();
    } else {
      out.Err = r.error();
    }
  } catch (...) {
    out.Err = NewPanicError(std::current_exception());
  }
  co_return out;
}

// Waits for the result sent to `ch`; it reaches the caller marked as shared.
template <typename V>
Task<Result<V>> Receive(ResultChanPtr<V> ch) {
  auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Result<V>{V{}, Error::FromCode(ec), true};
  r.Shared = true;
  co_return r;
}

// Hands `r` to every waiting caller and forgets them. Call with the owner's lock held.
template <typename V>
void Deliver(std::vector<ResultChanPtr<V>>& waiters, const Result<V>& r) {
  for (const ResultChanPtr<V>& ch : waiters) ch->try_send(boost::system::error_code{}, r);
  waiters.clear();
}

}  // namespace ferrox::common::singleflight
