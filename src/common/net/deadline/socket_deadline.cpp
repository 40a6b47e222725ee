#include "common/net/deadline/socket_deadline.hpp"

namespace ferrox::common::net::detail {

bool DeadlineIo::ExpiredLocked(const Direction& dir) const {
  return dir.expired || dir.deadline.Passed();
}

void DeadlineIo::SetDeadline(Dir d, Deadline deadline) {
  std::lock_guard lock(mu_);
  Direction& dir = dirs_[d];
  uint64_t gen = ++dir.gen;
  dir.deadline = deadline;
  dir.expired = false;
  if (dir.timer) dir.timer->Cancel();
  if (closed_ || !deadline.IsSet()) return;
  if (deadline.Passed()) {
    dir.expired = true;
    dir.Emit(asio::cancellation_type::total);
    return;
  }
  if (!dir.timer) dir.timer = std::make_unique<ClockTimer>(ex_);
  dir.timer->Arm(deadline.Instant(), [weak = weak_from_this(), d, gen] {
    if (auto self = weak.lock()) self->Expire(d, gen);
  });
}

void DeadlineIo::Expire(Dir d, uint64_t gen) {
  std::lock_guard lock(mu_);
  Direction& dir = dirs_[d];
  if (dir.gen != gen) return;  // the deadline was moved since this timer was armed
  dir.expired = true;
  dir.Emit(asio::cancellation_type::total);
}

void DeadlineIo::CancelFromOutside(Dir d, uint64_t op, asio::cancellation_type type) {
  std::lock_guard lock(mu_);
  Direction& dir = dirs_[d];
  dir.Emit(op, type);
}

}  // namespace ferrox::common::net::detail
