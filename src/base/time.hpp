// Time: an instant with nanosecond precision and a fixed zone offset, able to hold the zero time
// (January 1 of year 1, 00:00:00 UTC) that records use for "never". Duration is std::chrono's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  // The zero time.
  Time() = default;

  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A civil date and time in UTC.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec);
  // Parses RFC 3339 with or without fraction ("2006-01-02T15:04:05.999999999Z07:00").
  static Result<Time> Parse3339(std::string_view text);

  bool IsZero() const { return abs_sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return abs_sec_ - kUnixToAbs; }
  int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
  int64_t UnixMilli() const { return Unix() * 1000 + nsec_ / 1000000; }
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC of this value's zone.
  int32_t Offset() const { return offset_; }

  // The same instant shown in another zone.
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }
  // The same instant in the machine's local zone (offset valid at that instant).
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return Compare(o) < 0; }
  bool After(const Time& o) const { return Compare(o) > 0; }
  bool Equal(const Time& o) const { return Compare(o) == 0; }
  int Compare(const Time& o) const;

  // Civil fields in this value's zone.
  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;

  // RFC 3339 with trailing zeros of the fraction trimmed (and no fraction when it is zero).
  std::string Format3339Nano() const;
  // RFC 3339 with exactly nine fraction digits (log lines).
  std::string Format3339Nano9() const;
  // RFC 3339 to the second.
  std::string Format3339() const;
  // Format3339Nano's text appended to `out`.
  void Append3339Nano(std::string& out) const;

 private:
  static constexpr int64_t kUnixToAbs = 62135596800;  // seconds from year 1 to 1970
  // The longest text FormatTo writes.
  static constexpr size_t kMaxFormatted = 64;
  // RFC 3339 with 0 or 9 fraction digits, trailing zeros trimmed on request; the text's length.
  size_t FormatTo(char* buf, int frac_digits, bool trim) const;

  int64_t abs_sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Durations as users read them: "1h2m3.5s", "300ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace ferrox

template <>
struct fmt::formatter<std::chrono::nanoseconds> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(std::chrono::nanoseconds d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ferrox::FormatDuration(d), ctx);
  }
};
