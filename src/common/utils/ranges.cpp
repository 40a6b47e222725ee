/*
 * Turns range-list text into pairs of 64-bit numbers and back, whatever the width of the list's
 * element type. SplitRangeText cuts the text into items and limits their count, then
 * ParseRangeItems reads each one. The caller passes the largest value its type holds, so its later
 * narrowing casts lose nothing.
 */
#include "common/utils/ranges.hpp"

#include <charconv>

#include "base/text.hpp"

namespace ferrox::common::utils {
namespace {

Result<uint64_t> ParseNumber(std::string_view part, uint64_t max) {
  part = Trim(part, "[ ]");
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // Requiring ptr to reach the end refuses trailing text such as "80x", which from_chars alone
  // would read as 80.
  if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) return ErrIntRanges();
  // A number beyond the list's width is refused rather than cut to its low bits.
  if (v > max) return ErrIntRanges();
  return v;
}

}  // namespace

const Error& ErrIntRanges() {
  static const Error kErr = Error::Sentinel("intRanges error");
  return kErr;
}

namespace detail {

Result<std::vector<std::string_view>> SplitRangeText(std::string_view text) {
  text = TrimSpace(text);
  // The items are views into the caller's text, which must outlive them.
  std::vector<std::string_view> items;
  if (text.empty() || text == "*") return items;
  size_t pos = 0;
  for (;;) {
    const size_t next = text.find_first_of("/,", pos);
    items.push_back(text.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  // Empty items count too: "1//2" makes three.
  if (items.size() > kMaxRanges) {
    return Error::WrapText(fmt::format("{}, too many ranges to use, maximum support {} ranges",
                                       ErrIntRanges().Message(), kMaxRanges),
                           ErrIntRanges());
  }
  return items;
}

Result<std::vector<RawRange>> ParseRangeItems(const std::vector<std::string_view>& items, uint64_t max) {
  std::vector<RawRange> out;
  out.reserve(items.size());
  for (std::string_view item : items) {
    // Only a zero-length item is skipped; a single blank goes on to ParseNumber and fails.
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      const uint64_t v = TRY(ParseNumber(item, max));
      out.push_back({v, v});
      continue;
    }
    const std::string_view rest = item.substr(dash + 1);
    if (rest.find('-') != std::string_view::npos) return ErrIntRanges();
    const uint64_t a = TRY(ParseNumber(item.substr(0, dash), max));
    const uint64_t b = TRY(ParseNumber(rest, max));
    // "299-200" is stored as 200 to 299.
    out.push_back({std::min(a, b), std::max(a, b)});
  }
  return out;
}

std::string FormatRanges(const std::vector<RawRange>& ranges) {
  // SplitRangeText reads "*" back as the empty list.
  if (ranges.empty()) return "*";
  std::string out;
  for (const auto& r : ranges) {
    if (!out.empty()) out += '/';
    out += std::to_string(r.start);
    if (r.end != r.start) {
      out += '-';
      out += std::to_string(r.end);
    }
  }
  return out;
}

}  // namespace detail
}  // namespace ferrox::common::utils
