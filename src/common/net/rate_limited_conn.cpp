/*
 * Paces a stream by delaying results: Read takes the bytes first, charges those past the free
 * stretch to the token bucket, then sleeps off the debt before returning. The byte count and
 * bucket carry over between reads, so reads must not overlap.
 */
#include "common/net/rate_limited_conn.hpp"

#include <algorithm>

#include "base/clock.hpp"

namespace ferrox::common::net {

TokenBucket::TokenBucket(uint64_t rate, uint64_t burst, Duration now)
    : rate_(static_cast<double>(rate)), burst_(static_cast<double>(burst)), tokens_(burst_), last_(now) {}

Duration TokenBucket::Take(uint64_t n, Duration now) {
  // An instant no later than last_ earns no tokens and leaves last_ unchanged.
  if (now > last_) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Duration::zero();
  // A debt of 500 tokens at 1000 bytes per second gives half a second; LimitReads keeps a zero
  // rate from getting here.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
}

RateLimitedConn::RateLimitedConn(ConnPtr inner, RateLimit limit, uint64_t already_passed)
    : WrapperConn(std::move(inner)),
      limit_(limit),
      passed_(already_passed),
      bucket_(limit.bytes_per_sec, limit.Burst(), GetClock().Monotonic()) {}

Task<IoResult> RateLimitedConn::Read(std::span<std::byte> buf) {
  // One read never takes more than a burst, so no single wait is longer than a burst's worth.
  const uint64_t burst = limit_.Burst();
  if (passed_ >= limit_.after_bytes && buf.size() > burst) buf = buf.first(static_cast<size_t>(burst));
  IoResult r = co_await inner_->Read(buf);
  const uint64_t before = passed_;
  passed_ += r.n;
  // With after_bytes 100 and 80 passed, a read of 50 has 20 free and pays for 30.
  const uint64_t free = before >= limit_.after_bytes ? 0 : limit_.after_bytes - before;
  if (r.n > free) {
    const Duration wait = bucket_.Take(r.n - free, GetClock().Monotonic());
    if (wait > Duration::zero()) co_await SleepFor(wait);
  }
  co_return r;
}

ConnPtr LimitReads(ConnPtr conn, RateLimit limit, uint64_t already_passed) {
  if (!limit.Active()) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), limit, already_passed);
}

}  // namespace ferrox::common::net
