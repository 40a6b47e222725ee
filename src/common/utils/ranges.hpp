// Integer range lists written as text, such as 200-299/304: ports, HTTP status codes, DSCP values,
// user ids. An empty list matches every value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace ferrox::common::utils {

// Every range parse failure is this error or wraps it.
const Error& ErrIntRanges();
inline constexpr size_t kMaxRanges = 28;

template <typename T>
  requires std::is_unsigned_v<T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// The range from the smaller to the larger of `a` and `b`.
template <typename T>
constexpr Range<T> NewRange(T a, T b) {
  return Range<T>(std::min(a, b), std::max(a, b));
}

namespace detail {
struct RawRange {
  uint64_t start;
  uint64_t end;
};
// The item rule: "" is skipped, "a" and "a-b" (bracket and blank trimmed parts) parse; the
// numbers must fit in `max`.
Result<std::vector<RawRange>> ParseRangeItems(const std::vector<std::string_view>& items, uint64_t max);
// Splits the text form into items; fails when there are more than kMaxRanges.
Result<std::vector<std::string_view>> SplitRangeText(std::string_view text);
std::string FormatRanges(const std::vector<RawRange>& ranges);
}  // namespace detail

template <typename T>
  requires std::is_unsigned_v<T>
class IntRanges {
 public:
  IntRanges() = default;
  explicit IntRanges(std::vector<utils::Range<T>> ranges) : ranges_(std::move(ranges)) {}

  // True when the list is empty or some range holds `v`.
  bool Check(T v) const {
    if (ranges_.empty()) return true;
    for (const auto& r : ranges_) {
      if (r.Contains(v)) return true;
    }
    return false;
  }

  // "*" for the empty list, else "a" or "a-b" joined with "/".
  std::string String() const {
    std::vector<detail::RawRange> raw;
    raw.reserve(ranges_.size());
    for (const auto& r : ranges_) raw.push_back({r.Start(), r.End()});
    return detail::FormatRanges(raw);
  }

  // Visits every value of every range in list order, ascending within a range, until `visit`
  // returns false. A range ending at the largest value stops there (no wrap-around).
  void Range(const std::function<bool(T)>& visit) const {
    for (const auto& r : ranges_) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // Sorted by start with overlapping and adjacent ranges joined.
  IntRanges Merge() const {
    std::vector<utils::Range<T>> sorted = ranges_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    std::vector<utils::Range<T>> out;
    for (const auto& r : sorted) {
      if (!out.empty()) {
        const auto& cur = out.back();
        const bool joins = cur.End() == std::numeric_limits<T>::max() || r.Start() <= cur.End() + 1;
        if (joins) {
          out.back() = utils::Range<T>(cur.Start(), std::max(cur.End(), r.End()));
          continue;
        }
      }
      out.push_back(r);
    }
    return IntRanges(std::move(out));
  }

  const std::vector<utils::Range<T>>& Ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  size_t size() const { return ranges_.size(); }
  friend bool operator==(const IntRanges&, const IntRanges&) = default;

 private:
  std::vector<utils::Range<T>> ranges_;
};

namespace detail {
template <typename T>
Result<IntRanges<T>> FromItems(const std::vector<std::string_view>& items) {
  auto raw = TRY(ParseRangeItems(items, std::numeric_limits<T>::max()));
  std::vector<Range<T>> ranges;
  ranges.reserve(raw.size());
  for (const auto& r : raw) ranges.emplace_back(static_cast<T>(r.start), static_cast<T>(r.end));
  return IntRanges<T>(std::move(ranges));
}
}  // namespace detail

// "" or "*" (blanks around allowed) is the empty list; otherwise items separated by "/" or ",",
// at most 28 of them, each "n" or "a-b" (in either order). A number beyond T's range fails.
template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto items = TRY(detail::SplitRangeText(text));
  return detail::FromItems<T>(items);
}

// The item rule applied to each text, with no limit on their number.
template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  std::vector<std::string_view> items(list.begin(), list.end());
  return detail::FromItems<T>(items);
}

}  // namespace ferrox::common::utils
