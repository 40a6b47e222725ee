// A token bucket and a stream wrapper whose reads it paces, for relays that must not run faster
// than a configured rate once a first stretch of bytes has passed at full speed.
#pragma once

#include <cstdint>

#include "base/time.hpp"
#include "common/net/wrapper_conn.hpp"

namespace ferrox::common::net {

struct RateLimit {
  // Bytes that pass unpaced before the limit applies.
  uint64_t after_bytes = 0;
  // 0: no limit at all.
  uint64_t bytes_per_sec = 0;
  // Largest burst; below bytes_per_sec it is raised to bytes_per_sec.
  uint64_t burst_bytes_per_sec = 0;

  bool Active() const { return bytes_per_sec != 0; }
  uint64_t Burst() const { return std::max(burst_bytes_per_sec, bytes_per_sec); }
};

// Starts full; refills at `rate` bytes per second up to `burst`. Taking more than it holds is
// allowed (the debt is the caller's wait), so a taker that waits the returned time before going on
// keeps to the rate over any stretch longer than a burst. Not thread-safe: one reader owns it.
class TokenBucket {
 public:
  TokenBucket(uint64_t rate, uint64_t burst, Duration now);
  // Takes `n` bytes at monotonic instant `now` and returns how long the taker must wait first.
  Duration Take(uint64_t n, Duration now);

 private:
  double rate_;
  double burst_;
  double tokens_;
  Duration last_;
};

// Reads of `inner` paced by `limit`, counted from `already_passed` bytes; writes and everything
// else go straight through. Never declares itself replaceable, so a relay keeps reading through it.
class RateLimitedConn final : public WrapperConn {
 public:
  RateLimitedConn(ConnPtr inner, RateLimit limit, uint64_t already_passed = 0);
  Task<IoResult> Read(std::span<std::byte> buf) override;

 private:
  RateLimit limit_;
  uint64_t passed_;
  TokenBucket bucket_;
};

// `conn` itself when `limit` is not active, else `conn` behind a RateLimitedConn.
ConnPtr LimitReads(ConnPtr conn, RateLimit limit, uint64_t already_passed = 0);

}  // namespace ferrox::common::net
