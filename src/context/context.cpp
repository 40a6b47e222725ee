#include "context/context.hpp"

#include <map>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/clock.hpp"
#include "base/clock_timer.hpp"
#include "common/runtime/event.hpp"
#include "common/runtime/current.hpp"
#include "common/runtime/loop_deadlines.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::context {
namespace detail {

// The cancellation of one WithCancel/WithDeadline context, shared by the value contexts beneath
// it. Background has one that is never cancelled.
struct CancelState {
  std::mutex mu;
  Error err;                            // under mu; set once
  std::atomic<bool> done{false};        // err is set (read without the lock)
  common::runtime::Event done_event;
  std::shared_ptr<CancelState> parent;  // the state we registered with, to leave it again
  uint64_t id_in_parent = 0;
  std::map<uint64_t, std::function<void()>> callbacks;  // under mu
  uint64_t next_id = 1;
  ferrox::Deadline deadline;  // the earliest along the chain
  // A deadline of this state's own whose wait nobody has needed yet: it is armed when a callback
  // or a waiter first comes (most dial contexts end with no one ever waiting on them), and IsDone
  // reads the clock meanwhile. Cleared under mu.
  std::atomic<bool> unarmed{false};
  // The deadline's wait: on the arming I/O thread's shared timer when there is one, else a timer
  // of its own.
  common::runtime::LoopDeadline loop_timer;
  std::unique_ptr<ClockTimer> timer;
  bool never = false;  // Background's: nothing registers

  ~CancelState() {
    if (parent) Forget(parent, id_in_parent);
  }
  void Cancel(const Error& why);
};

void CancelState::Cancel(const Error& why) {
  std::map<uint64_t, std::function<void()>> fire;
  std::unique_ptr<ClockTimer> stop_timer;  // destroying it cancels its wait
  common::runtime::LoopDeadline stop_loop_timer;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    unarmed.store(false, std::memory_order_relaxed);
    fire.swap(callbacks);
    stop_timer = std::move(timer);
    stop_loop_timer = std::move(loop_timer);
  }
  done_event.Set();
  // Children and bindings are callbacks too; they run here, in registration order.
  for (auto& [id, fn] : fire) fn();
  if (parent) Forget(parent, id_in_parent);
}

// Arms the wait of a deadline that nobody needed until now, or ends the context when the
// deadline has passed meanwhile.
void ArmDeadline(const std::shared_ptr<CancelState>& state) {
  if (!state->unarmed.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(state->mu);
    if (!state->unarmed.load(std::memory_order_relaxed)) return;
    state->unarmed.store(false, std::memory_order_relaxed);
    if (state->err) return;
    if (!state->deadline.Passed()) {
      auto expire = [weak = std::weak_ptr<CancelState>(state)] {
        if (auto s = weak.lock()) s->Cancel(Error::DeadlineExceeded());
      };
      state->loop_timer = common::runtime::ArmOnOwnLoop(state->deadline.Instant(), expire);
      if (!state->loop_timer) {
        state->timer = std::make_unique<ClockTimer>(common::runtime::CurrentIoExecutor());
        state->timer->Arm(state->deadline.Instant(), std::move(expire));
      }
      return;
    }
  }
  state->Cancel(Error::DeadlineExceeded());
}

uint64_t OnDone(const std::shared_ptr<CancelState>& state, std::function<void()> fn) {
  if (state->never) return 0;
  ArmDeadline(state);
  {
    std::lock_guard lock(state->mu);
    if (!state->err) {
      uint64_t id = state->next_id++;
      state->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Forget(const std::shared_ptr<CancelState>& state, uint64_t id) {
  if (id == 0 || state->never) return false;
  std::lock_guard lock(state->mu);
  return state->callbacks.erase(id) > 0;
}

}  // namespace detail

namespace {

std::shared_ptr<detail::CancelState> NewChildState(const ContextPtr& parent) {
  auto state = std::make_shared<detail::CancelState>();
  const auto& ps = parent->State();
  state->deadline = parent->Deadline();
  if (ps->never) return state;
  state->parent = ps;
  std::weak_ptr<detail::CancelState> weak = state;
  // The parent holds the child weakly: a child dropped without cancel leaves only a stale entry,
  // removed when the parent ends.
  // The callback runs in the thread that set the parent's err (or after reading it under the
  // lock), and err never changes once set: reading it here needs no lock. A raw pointer, because
  // the parent itself is the only one that runs it.
  state->id_in_parent = detail::OnDone(ps, [weak, p = ps.get()] {
    if (auto s = weak.lock()) s->Cancel(p->err);
  });
  return state;
}

ContextPtr MakeChild(const ContextPtr& parent, std::shared_ptr<detail::CancelState> state) {
  return std::make_shared<Context>(Context::Private{}, parent, std::move(state), nullptr, nullptr);
}

CancelFunc CancelOf(const std::shared_ptr<detail::CancelState>& state) {
  return [state] { state->Cancel(Error::Canceled()); };
}

}  // namespace

const ContextPtr& Context::Background() {
  static const ContextPtr bg = [] {
    auto state = std::make_shared<detail::CancelState>();
    state->never = true;
    return std::make_shared<Context>(Private{}, nullptr, std::move(state), nullptr, nullptr);
  }();
  return bg;
}

Task<void> Context::Done() const {
  auto state = state_;  // keeps the event alive while parked
  detail::ArmDeadline(state);
  co_await state->done_event.Wait();
}

bool Context::IsDone() const {
  detail::CancelState& s = *state_;
  if (s.done.load(std::memory_order_acquire)) return true;
  // A deadline not armed yet is read here, and passing it ends the context as its timer would.
  if (!s.unarmed.load(std::memory_order_acquire) || !s.deadline.Passed()) return false;
  s.Cancel(Error::DeadlineExceeded());
  return true;
}

Error Context::Err() const {
  if (!IsDone()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

ferrox::Deadline Context::Deadline() const { return state_->deadline; }

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto state = NewChildState(parent);
  return {MakeChild(parent, state), CancelOf(state)};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, ferrox::Deadline deadline) {
  auto state = NewChildState(parent);
  // A parent that ends first makes our own timer pointless.
  if (!deadline.IsSet() || (state->deadline.IsSet() && state->deadline <= deadline)) {
    return {MakeChild(parent, state), CancelOf(state)};
  }
  state->deadline = deadline;
  if (deadline.Passed()) {
    state->Cancel(Error::DeadlineExceeded());
    return {MakeChild(parent, state), CancelOf(state)};
  }
  // The wait is armed by the first callback or waiter (see ArmDeadline).
  state->unarmed.store(true, std::memory_order_release);
  return {MakeChild(parent, state), CancelOf(state)};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, ferrox::Deadline::After(timeout));
}

StopFunc AfterFunc(const ContextPtr& ctx, std::function<void()> fn) {
  // `claimed` decides between running and stopping, whichever comes first.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto state = ctx->State();
  uint64_t id = detail::OnDone(state, [claimed, fn = std::move(fn)]() mutable {
    if (claimed->exchange(true, std::memory_order_acq_rel)) return;
    asio::post(common::runtime::IoExecutor(), std::move(fn));
  });
  return [claimed, state, id] {
    detail::Forget(state, id);
    return !claimed->exchange(true, std::memory_order_acq_rel);
  };
}

}  // namespace ferrox::context
