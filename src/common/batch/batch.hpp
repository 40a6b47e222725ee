// Batch runs keyed tasks concurrently, optionally at most N at a time, records every result by
// key and keeps the first failure, which also ends the batch's context. RunTask never waits: a
// task past the limit waits for a token inside its own task.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/runtime/async_semaphore.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/task_group.hpp"
#include "context/context.hpp"

namespace ferrox::common::batch {

// The first failure of a batch and the key of its task. (Named KeyError: `Error` would hide the
// project's error type in this namespace.)
struct KeyError {
  std::string Key;
  Error Err;
};

template <typename T>
struct Result {
  T Value{};
  Error Err;
};

struct ConcurrencyOption {
  size_t n;
};
// At most n tasks run at once.
inline ConcurrencyOption WithConcurrencyNum(size_t n) { return {n}; }

template <typename T>
class Batch : public std::enable_shared_from_this<Batch<T>> {
 public:
  struct Private {};
  Batch(Private, context::CancelFunc cancel) : cancel_(std::move(cancel)) {}

  // A batch and its context, a cancellable child of `parent`.
  template <typename... Options>
  static std::pair<std::shared_ptr<Batch>, context::ContextPtr> New(const context::ContextPtr& parent,
                                                                   Options... options) {
    auto [ctx, cancel] = context::WithCancel(parent);
    auto b = std::make_shared<Batch>(Private{}, std::move(cancel));
    (b->Apply(options), ...);
    return {b, ctx};
  }

  // Starts `task` (() -> Task<ferrox::Result<T>>) for `key` in a task of its own; returns at once.
  template <typename F>
  void RunTask(const Executor& ex, std::string key, F task) {
    wg_.Spawn(ex, Run(this->shared_from_this(), std::move(key), std::move(task)), "batch");
  }
  template <typename F>
  void RunTask(std::string key, F task) {
    RunTask(runtime::IoExecutor(), std::move(key), std::move(task));
  }

  // Waits for every task; returns the first failure, if any.
  Task<std::optional<KeyError>> Wait() {
    co_await wg_.Wait();
    std::lock_guard lock(mux_);
    co_return err_;
  }

  // The outcome of each key's last finished task.
  std::unordered_map<std::string, Result<T>> Results() {
    std::lock_guard lock(mux_);
    return result_;
  }

 private:
  void Apply(ConcurrencyOption o) { queue_ = std::make_unique<runtime::AsyncSemaphore>(o.n); }

  template <typename F>
  static Task<void> Run(std::shared_ptr<Batch> self, std::string key, F task) {
    if (self->queue_ && !co_await self->queue_->Acquire()) co_return;
    struct TokenBack {
      runtime::AsyncSemaphore* q;
      ~TokenBack() {
        if (q) q->Release();
      }
    } token{self->queue_.get()};
    ferrox::Result<T> r = co_await task();
    context::CancelFunc cancel;
    {
      std::lock_guard lock(self->mux_);
      if (!r && !self->err_) {
        self->err_ = KeyError{key, r.error()};
        cancel = self->cancel_;
      }
      self->result_[key] = r ? Result<T>{std::move(r).value(), {}} : Result<T>{T{}, r.error()};
    }
    if (cancel) cancel();
  }

  runtime::TaskGroup wg_;
  std::mutex mux_;
  std::unordered_map<std::string, Result<T>> result_;
  std::unique_ptr<runtime::AsyncSemaphore> queue_;
  std::optional<KeyError> err_;
  context::CancelFunc cancel_;
};

}  // namespace ferrox::common::batch
