#include "base/time.hpp"

#include <ctime>

#include "base/text.hpp"

namespace ferrox {
namespace {

// Days from 0001-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719162 days between 0001-01-01 and 1970-01-01; the algorithm counts from 1970.
  return era * 146097 + static_cast<int64_t>(doe) - 719468 + 719162;
}

struct Civil {
  int64_t year;
  unsigned month, day;
};

Civil CivilFromDays(int64_t days_since_year1) {
  int64_t z = days_since_year1 - 719162 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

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
  std::time_t secs = static_cast<std::time_t>(Unix());
  std::tm tm{};
  localtime_r(&secs, &tm);
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  int64_t ns = static_cast<int64_t>(nsec_) + d.count() % 1000000000;
  int64_t sec = abs_sec_ + d.count() / 1000000000 + FloorDiv(ns, 1000000000);
  ns -= FloorDiv(ns, 1000000000) * 1000000000;
  Time t = *this;
  t.abs_sec_ = sec;
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& o) const {
  return Duration((abs_sec_ - o.abs_sec_) * 1000000000 + (nsec_ - o.nsec_));
}

int Time::Compare(const Time& o) const {
  if (abs_sec_ != o.abs_sec_) return abs_sec_ < o.abs_sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time Time::TruncateSecond() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

int Time::Year() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).year); }
int Time::Month() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).month); }
int Time::Day() const { return static_cast<int>(CivilFromDays(FloorDiv(abs_sec_ + offset_, 86400)).day); }
int Time::Hour() const { return static_cast<int>((abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 86400) * 86400) / 3600); }
int Time::Minute() const { return static_cast<int>((abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 3600) * 3600) / 60); }
int Time::Second() const { return static_cast<int>(abs_sec_ + offset_ - FloorDiv(abs_sec_ + offset_, 60) * 60); }

std::string Time::Format(int frac_digits, bool trim) const {
  const int64_t local = abs_sec_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  const Civil c = CivilFromDays(days);
  const int64_t sod = local - days * 86400;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac_digits > 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    if (!frac.empty()) {
      out += '.';
      out += frac;
    }
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string Time::Format3339Nano() const { return Format(9, true); }
std::string Time::Format3339Nano9() const { return Format(9, false); }
std::string Time::Format3339() const { return Format(0, false); }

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
      if (n < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    for (int i = n; i < 9; ++i) nsec *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, se, nsec);
  t.abs_sec_ -= offset;
  return t.In(offset);
}

std::string FormatDuration(Duration d) {
  // The largest unit first ("1h2m3.5s"); the fraction of the smallest unit shown, trailing zeros trimmed.
  int64_t v = d.count();
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  std::string out;
  auto frac = [](uint64_t value, int prec, std::string& into) {
    // value has `prec` fraction digits: print "int[.frac]" with the fraction trimmed.
    uint64_t pow = 1;
    for (int i = 0; i < prec; ++i) pow *= 10;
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
    if (hours > 0 || mins > 0) out += fmt::format("{}m", mins);
    frac((secs % 60) * 1000000000ULL + u % 1000000000ULL, 9, out);
    out += "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace ferrox
