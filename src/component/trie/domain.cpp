/*
 * Checks names and cuts them into labels for the trie. ValidAndSplitDomain lower-cases into a
 * string of its own, has SplitLowerDomain cut it into views, and copies these out before that
 * string goes away.
 */
#include "component/trie/domain.hpp"

#include <algorithm>

#include "component/trie/unicode.hpp"

namespace ferrox::component::trie {

const Error& ErrInvalidDomain() {
  static const Error kErr = Error::Sentinel("invalid domain");
  return kErr;
}

namespace detail {

size_t SplitLowerDomain(std::string_view lower, std::string_view* labels, size_t capacity) {
  size_t count = 0;
  for (size_t start = 0;;) {
    // Reached only with another label still to store: a name of exactly `capacity` labels leaves
    // at the break below.
    if (count == capacity) return capacity + 1;
    const size_t dot = lower.find('.', start);
    labels[count++] = lower.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Lower-casing keeps a final "." and white space as they were.
  if (!lower.empty() && (lower.back() == '.' || EndsWithSpace(lower))) return 0;
  if (count == 1) return labels[0].empty() ? 0 : 1;
  // The first label may be empty: the .example.com form.
  for (size_t i = 1; i < count; ++i) {
    if (labels[i].empty()) return 0;
  }
  return count;
}

}  // namespace detail

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  const std::string lower = detail::ToLower(domain);
  // One more than the dots is the label count, so the overflow answer cannot occur: "a.b.c" has
  // two dots and gets three slots.
  std::vector<std::string_view> parts(static_cast<size_t>(std::count(lower.begin(), lower.end(), '.')) + 1);
  const size_t count = detail::SplitLowerDomain(lower, parts.data(), parts.size());
  return {std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)), count > 0};
}

}  // namespace ferrox::component::trie
