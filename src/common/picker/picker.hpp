// Picker runs several attempts concurrently under one timeout and keeps the first success and the
// first error. The first success ends the picker's context, telling the other attempts to stop;
// Wait still waits for every attempt to return.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "base/result.hpp"
#include "base/task.hpp"
#include "common/runtime/runtime.hpp"
#include "common/runtime/task_group.hpp"
#include "context/context.hpp"

namespace ferrox::common::picker {

template <typename T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  struct Private {};
  Picker(Private, context::ContextPtr ctx, context::CancelFunc cancel)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // A picker and its context: a child of `parent` that ends after `timeout`. Attempts receive
  // this context and must stop when it ends.
  static std::pair<std::shared_ptr<Picker>, context::ContextPtr> WithTimeout(const context::ContextPtr& parent,
                                                                            Duration timeout) {
    auto [ctx, cancel] = context::WithTimeout(parent, timeout);
    auto p = std::make_shared<Picker>(Private{}, ctx, std::move(cancel));
    return {p, ctx};
  }

  // Starts `attempt` (() -> Task<ferrox::Result<T>>) in a task of its own on `ex`.
  template <typename F>
  void RunTask(const Executor& ex, F attempt) {
    wg_.Spawn(ex, Run(this->shared_from_this(), std::move(attempt)), "picker");
  }
  template <typename F>
  void RunTask(F attempt) {
    RunTask(runtime::IoExecutor(), std::move(attempt));
  }

  // Waits for every started attempt, ends the context and returns the first success (T{} when
  // none succeeded; Err() then tells the first failure).
  Task<T> Wait() {
    co_await wg_.Wait();
    Cancel();
    std::lock_guard lock(mu_);
    co_return result_;
  }

  // The first error of an attempt, if any.
  Error Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // Ends the context if it still runs.
  Error Close() {
    Cancel();
    return {};
  }

 private:
  template <typename F>
  static Task<void> Run(std::shared_ptr<Picker> self, F attempt) {
    ferrox::Result<T> r = co_await attempt();
    if (!r) {
      std::lock_guard lock(self->mu_);
      if (!self->err_) self->err_ = r.error();
      co_return;
    }
    bool first = false;
    {
      std::lock_guard lock(self->mu_);
      if (!self->succeeded_) {
        self->succeeded_ = true;
        self->result_ = std::move(r).value();
        first = true;
      }
    }
    if (first) self->Cancel();
  }

  void Cancel() {
    context::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

  context::ContextPtr ctx_;
  runtime::TaskGroup wg_;
  mutable std::mutex mu_;  // the once-guards of the first success and the first error
  context::CancelFunc cancel_;
  bool succeeded_ = false;
  T result_{};
  Error err_;
};

}  // namespace ferrox::common::picker
