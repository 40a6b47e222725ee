/*
 * Converts instants to calendar fields and text and back. An instant is held as whole seconds
 * since 0001-01-01 UTC plus nanoseconds; the zone offset beside them shifts only what the getters
 * and the formatter show, so comparing and subtracting ignore it. Getters and formatter add the
 * offset, floor to days and pass these to the civil conversion. The parser goes the other way: it
 * reads the fields as UTC, then takes the offset off.
 */
#include "base/time.hpp"

#include <cstring>
#include <ctime>

#include "base/os.hpp"
#include "base/text.hpp"

namespace ferrox {
namespace {

// Days from 0001-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days. The -399 makes the division round down: year -1 gives era
  // -1 and year of era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: 0, 31, 61, 92 and so on. 1970-01-01 becomes year
  // 1969, era 4, year of era 369, day 306 and day of era 135080; 4 * 146097 + 135080 is 719468, so
  // day 0 from 1970.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719162 days between 0001-01-01 and 1970-01-01; the algorithm counts from 1970.
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 719162;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

// The inverse of DaysFromCivil, through the same March-based eras.
Civil CivilFromDays(int64_t days_since_year1) {
  int64_t z = days_since_year1 - 719162 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken off before dividing by 365, so the last day of a leap year stays in it:
  // day 1460 gives 1459 / 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  return {y + (m <= 2), m, d};
}

// C++ division rounds toward zero; this rounds down, so -1 over 86400 gives -1, the day before,
// and remainders taken from it are not negative for a positive `b`.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// `nsec` may be negative or exceed a second: 0 s and -1 ns become second -1 with 999999999 ns.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.abs_sec_ = sec + kUnixToAbs;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec) {
  Time t;
  // The fields are taken as UTC, and `nsec` is stored as given, without a carry into the seconds.
  t.abs_sec_ = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
               hour * 3600 + min * 60 + sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  // The zone's offset is a function of the second: each thread keeps the last one it looked up,
  // which serves the many calls within a second. Another second asks the zone again, so a change
  // of the offset (daylight saving) shows from the second it takes effect; so does another zone
  // set with tzset, which replaces the zone's names and standard offset the entry is checked by.
  struct Cached {
    int64_t sec = 0;
    // Compared as pointers, not as text; null until the first lookup fills the entry.
    const char* names[2] = {nullptr, nullptr};
    long standard = 0;
    int32_t offset = 0;
  };
  thread_local Cached cached;
  const int64_t sec = Unix();
  if (cached.names[0] == nullptr || cached.sec != sec || cached.names[0] != ::tzname[0] ||
      cached.names[1] != ::tzname[1] || cached.standard != ::timezone) {
    cached = {sec, {::tzname[0], ::tzname[1]}, ::timezone, os::LocalOffsetAt(static_cast<std::time_t>(sec))};
  }
  return In(cached.offset);
}

Time Time::Add(Duration d) const {
  // Splitting `d` first keeps this sum within two seconds of zero, far from overflow. The
  // remainder has the sign of `d`, so the floor below borrows a second when the sum is negative.
  int64_t ns = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  int64_t sec = abs_sec_ + d.count() / 1000000000 + FloorDiv(ns, 1000000000);
  ns -= FloorDiv(ns, 1000000000) * 1000000000;
  Time t = *this;
  t.abs_sec_ = sec;
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& o) const {
  // The two times must lie within about 292 years of each other, the reach of 64-bit nanoseconds.
  return Duration((abs_sec_ - o.abs_sec_) * 1000000000 + (nsec_ - o.nsec_));
}

int Time::Compare(const Time& o) const {
  if (abs_sec_ != o.abs_sec_) return abs_sec_ < o.abs_sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

int Time::Year() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).year); }
int Time::Month() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).month); }
int Time::Day() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).day); }
int Time::Hour() const { return static_cast<int>((abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 86400) * 86400) / 3600); }
int Time::Minute() const { return static_cast<int>((abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 3600) * 3600) / 60); }
int Time::Second() const { return static_cast<int>(abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 60) * 60); }

// Returns the length written, with no closing zero byte; callers provide kMaxFormatted bytes. Any
// positive `frac_digits` selects nine digits, which `trim` then shortens.
size_t Time::FormatTo(char* buf, int frac_digits, bool trim) const {
  const int64_t local = abs_sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const Civil c = CivilFromDays(days);
  const auto sod = static_cast<unsigned>(local - days * 86400);
  char* p = buf;
  auto two = [&p](unsigned v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  if (c.year >= 0 && c.year <= 9999) {
    const auto y = static_cast<unsigned>(c.year);
    two(y / 100);
    two(y % 100);
  } else {
    p = fmt::format_to(p, "{:04d}", c.year);
  }
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(sod / 3600);
  *p++ = ':';
  two(sod / 60 % 60);
  *p++ = ':';
  two(sod % 60);
  if (frac_digits > 0) {
    char frac[16];
    size_t n = 9;
    if (nsec_ >= 0 && nsec_ < 1000000000) {
      auto ns = static_cast<uint32_t>(nsec_);
      // Filled from the last digit back, which keeps leading zeros: 5000000 ns gives 005000000,
      // trimmed to 005.
      for (size_t i = n; i-- > 0;) {
        frac[i] = static_cast<char>('0' + ns % 10);
        ns /= 10;
      }
    } else {  // only a Date() given a nanosecond out of range
      n = static_cast<size_t>(fmt::format_to(frac, "{:09d}", nsec_) - frac);
    }
    if (trim) {
      while (n > 0 && frac[n - 1] == '0') --n;
    }
    // A fraction trimmed to nothing loses its point too.
    if (n > 0) {
      *p++ = '.';
      std::memcpy(p, frac, n);
      p += n;
    }
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    const bool negative = offset_ < 0;
    // Widened before the sign change, since the lowest 32-bit value has no positive counterpart.
    const auto off = static_cast<uint32_t>(negative ? -static_cast<int64_t>(offset_) : offset_);
    *p++ = negative ? '-' : '+';
    if (off / 3600 < 100) {
      two(off / 3600);
    } else {
      p = fmt::format_to(p, "{}", off / 3600);
    }
    *p++ = ':';
    // Seconds of the offset have no place in this form: 3661 prints as +01:01.
    two(off / 60 % 60);
  }
  return static_cast<size_t>(p - buf);
}

std::string Time::Format3339Nano() const {
  char buf[kMaxFormatted];
  return std::string(buf, FormatTo(buf, 9, true));
}
std::string Time::Format3339Nano9() const {
  char buf[kMaxFormatted];
  return std::string(buf, FormatTo(buf, 9, false));
}
std::string Time::Format3339() const {
  char buf[kMaxFormatted];
  return std::string(buf, FormatTo(buf, 0, false));
}
void Time::Append3339Nano(std::string& out) const {
  char buf[kMaxFormatted];
  out.append(buf, FormatTo(buf, 9, true));
}

Result<Time> Time::Parse3339(std::string_view s) {
  auto bad = [&] { return Error::Format("{} is not an RFC 3339 time", Quote(s)); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length test comes first and covers the fixed positions read after it; 20 is the shortest
  // form, ending in Z.
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  size_t pos = 19;
  int nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" is 5 after one digit and 500000000 after eight
    // more steps.
    for (int i = n; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The first check guarantees just the two hour digits, so the bound is tested before the colon
    // is read.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Refuses text after the zone.
  if (pos != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, se, nsec);
  // 02:00 at +02:00 was read as 02:00 UTC; minus 7200 seconds it is 00:00 UTC, and In keeps the
  // offset for display.
  t.abs_sec_ -= offset;
  return t.In(offset);
}

std::string FormatDuration(Duration d) {
  // The largest unit first ("1h2m3.5s"); the fraction of the smallest unit shown, trailing zeros trimmed.
  int64_t v = d.count();
  bool neg = v < 0;
  // Adding 1 before the sign change and again after it gives the magnitude of the lowest 64-bit
  // value too, whose plain negation would overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  std::string out;
  auto frac = [](uint64_t value, int prec, std::string& into) {
    // value has `prec` fraction digits: print "int[.frac]" with the fraction trimmed.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
    // Padding to `prec` keeps inner zeros: 1050 ns gives 1 and "050", printed as 1.05µs.
    std::string f = fmt::format("{:0{}d}", value % pow, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    into += fmt::format("{}", value / pow);
    if (!f.empty()) into += "." + f;
  };
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
      frac(u, 3, out);
      out += "µs";
    } else {
      frac(u, 6, out);
      out += "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t hours = secs / 3600;
    uint64_t mins = (secs / 60) % 60;
    if (hours > 0) out += fmt::format("{}h", hours);
    // Minutes follow hours even when zero: 3600 seconds print as 1h0m0s.
    if (hours > 0 || mins > 0) out += fmt::format("{}m", mins);
    frac((secs % 60) * 1000000000ULL + u % 1000000000ULL, 9, out);
    out += "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace ferrox
