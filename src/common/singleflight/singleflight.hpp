// Group suppresses duplicate calls per key: while a call for a key runs, every other caller of
// that key waits for it and receives the same result. With store_result the finished call stays
// in the group and its result is reused for that key until Forget or Reset (a load-once cache).
//
// Functions are coroutines returning Task<ferrox::Result<V>>; they run with no lock held and may
// use other groups. A function that throws gives every caller a panic error (panic_error.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/task.hpp"
#include "common/runtime/runtime.hpp"
#include "common/singleflight/call.hpp"

namespace ferrox::common::singleflight {

template <typename V>
class Group {
 public:
  // A queue with room for the one Result of a DoChan caller.
  using Chan = ResultChan<V>;
  using ChanPtr = ResultChanPtr<V>;

  explicit Group(bool store_result = false) : state_(std::make_shared<State>()) {
    state_->store_result = store_result;
  }

  // Runs fn for `key` in this task unless a call for the key is running (or stored): then waits for
  // that call and returns its result with Shared = true.
  template <typename F>
  Task<Result<V>> Do(std::string key, F fn) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Call> call;
    ChanPtr wait;
    {
      std::lock_guard lock(state_->mu);
      auto& m = state_->Calls();
      if (auto it = m.find(key); it != m.end()) {
        call = it->second;
        ++call->dups;
        if (call->done) co_return Result<V>{call->val, call->err, true};
        wait = std::make_shared<Chan>(ex, 1);
        call->chans.push_back(wait);
      } else {
        call = std::make_shared<Call>();
        m.emplace(key, call);
      }
    }
    if (wait) co_return co_await Receive<V>(std::move(wait));
    co_return co_await Run(state_, std::move(key), call, std::move(fn));
  }

  // Like Do, but returns at once: the Result arrives on the returned queue. A new call runs in a
  // task of its own on `ex`; the queue is bound to `ex` too.
  template <typename F>
  ChanPtr DoChan(const Executor& ex, std::string key, F fn) {
    auto ch = std::make_shared<Chan>(ex, 1);
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(state_->mu);
      auto& m = state_->Calls();
      if (auto it = m.find(key); it != m.end()) {
        ++it->second->dups;
        if (it->second->done) {
          ch->try_send(boost::system::error_code{}, Result<V>{it->second->val, it->second->err, true});
        } else {
          it->second->chans.push_back(ch);
        }
        return ch;
      }
      call = std::make_shared<Call>();
      call->chans.push_back(ch);
      m.emplace(key, call);
    }
    runtime::Spawn(ex, RunDetached(state_, std::move(key), call, std::move(fn)), "singleflight call");
    return ch;
  }

  // Drops the key: a running call still delivers to its waiters; the next caller starts anew.
  void Forget(std::string_view key) {
    std::lock_guard lock(state_->mu);
    if (state_->m) {
      if (auto it = state_->m->find(std::string(key)); it != state_->m->end()) state_->m->erase(it);
    }
  }

  // Drops every stored and running call from the group (running calls still deliver).
  void Reset() {
    std::lock_guard lock(state_->mu);
    state_->m.reset();
  }

 private:
  struct Call {
    bool done = false;
    V val{};
    Error err;
    int64_t dups = 0;
    std::vector<ChanPtr> chans;  // every caller waiting for the result
  };
  // Shared with the tasks that DoChan starts, so that a call may outlive the group.
  struct State {
    std::mutex mu;
    std::optional<std::unordered_map<std::string, std::shared_ptr<Call>>> m;
    bool store_result = false;
    auto& Calls() {
      if (!m) m.emplace();
      return *m;
    }
  };

  template <typename F>
  static Task<Result<V>> Run(std::shared_ptr<State> state, std::string key, std::shared_ptr<Call> call, F fn) {
    Result<V> r = co_await Invoke<V>(fn);
    std::lock_guard lock(state->mu);
    call->val = r.Val;
    call->err = r.Err;
    call->done = true;
    if (state->m && !state->store_result) {
      if (auto it = state->m->find(key); it != state->m->end() && it->second == call) state->m->erase(it);
    }
    r.Shared = call->dups > 0;
    Deliver(call->chans, r);
    co_return r;
  }

  template <typename F>
  static Task<void> RunDetached(std::shared_ptr<State> state, std::string key, std::shared_ptr<Call> call, F fn) {
    co_await Run(std::move(state), std::move(key), std::move(call), std::move(fn));
  }

  std::shared_ptr<State> state_;
};

}  // namespace ferrox::common::singleflight
