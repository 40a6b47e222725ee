/*
 * Computes the delay in floating point and clamps it only at the end.
 */
#include "component/slowdown/backoff.hpp"

#include <cmath>
#include <random>

#include "base/thread_engine.hpp"

namespace ferrox::component::slowdown {
namespace {

constexpr Duration kDefaultMin = std::chrono::milliseconds(100);
constexpr Duration kDefaultMax = std::chrono::seconds(10);
constexpr double kMaxInt64 = 9.223372036854775e18;

// Uniform in [0, 1) from 53 random bits.
double Random53() {
  return static_cast<double>(ThreadEngine<std::mt19937_64>()() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

Duration Backoff::ForAttempt(double n) const {
  const Duration min = Min.count() <= 0 ? kDefaultMin : Min;
  const Duration max = Max.count() <= 0 ? kDefaultMax : Max;
  if (min >= max) return max;
  const double factor = Factor <= 0 ? 2 : Factor;
  const auto fmin = static_cast<double>(min.count());
  // With Min 10 ms, Factor 2 and n = 3 this is 80 ms; a jitter draw of 0.5 makes it 45 ms.
  double d = fmin * std::pow(factor, n);
  if (Jitter) d = Random53() * (d - fmin) + fmin;
  // Checked before the cast, which is undefined for values outside int64_t; infinity from pow ends
  // here too.
  if (d > kMaxInt64) return max;
  const Duration dur(static_cast<int64_t>(d));
  if (dur < min) return min;
  if (dur > max) return max;
  return dur;
}

}  // namespace ferrox::component::slowdown
