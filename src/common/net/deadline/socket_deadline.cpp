/*
 * Keeps the per-direction deadlines and turns an expiry or an outer cancellation into a signal to
 * the operations in flight. The lock taken here is the one operations start under, so none slips
 * in between marking the expiry and emitting.
 */
#include "common/net/deadline/socket_deadline.hpp"

namespace ferrox::common::net::detail {

bool DeadlineIo::ExpiredLocked(const Direction& dir) const {
  if (!timing_) return false;
  // timing_ runs parallel to dirs_, so the offset is the index: &dirs_[1] gives 1, kWrite.
  const Timing& t = (*timing_)[&dir - dirs_.data()];
  return t.expired || t.deadline.Passed();
}

void DeadlineIo::SetDeadline(Dir d, Deadline deadline, const Executor& ex) {
  std::lock_guard lock(mu_);
  if (!timing_) {
    if (!deadline.IsSet()) return;  // nothing set before, nothing to clear
    timing_ = std::make_unique<std::array<Timing, 2>>();
  }
  Timing& t = (*timing_)[d];
  // Raised even when clearing, since a timer handler already queued may outrun Cancel; Expire then
  // drops it.
  uint64_t gen = ++t.gen;
  t.deadline = deadline;
  t.expired = false;
  if (t.timer) t.timer->Cancel();
  if (closed_ || !deadline.IsSet()) return;
  if (deadline.Passed()) {
    t.expired = true;
    dirs_[d].Emit(asio::cancellation_type::total);
    return;
  }
  if (!t.timer) t.timer = std::make_unique<ClockTimer>(ex);
  // The weak pointer lets the connection go while a timer is armed.
  t.timer->Arm(deadline.Instant(), [weak = weak_from_this(), d, gen] {
    if (auto self = weak.lock()) self->Expire(d, gen);
  });
}

void DeadlineIo::Expire(Dir d, uint64_t gen) {
  std::lock_guard lock(mu_);
  Timing& t = (*timing_)[d];
  if (t.gen != gen) return;  // the deadline was moved since this timer was armed
  t.expired = true;
  dirs_[d].Emit(asio::cancellation_type::total);
}

void DeadlineIo::CancelFromOutside(Dir d, uint64_t op, asio::cancellation_type type) {
  std::lock_guard lock(mu_);
  Direction& dir = dirs_[d];
  dir.Emit(op, type);
}

}  // namespace ferrox::common::net::detail
