#include "component/trie/domain.hpp"

#include "component/trie/unicode.hpp"

namespace ferrox::component::trie {

const Error& ErrInvalidDomain() {
  static const Error kErr = Error::Sentinel("invalid domain");
  return kErr;
}

std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain) {
  std::vector<std::string> labels;
  if (!domain.empty()) {
    if (domain.back() == '.') return {std::move(labels), false};
    if (detail::EndsWithSpace(domain)) return {std::move(labels), false};
  }
  const std::string lower = detail::ToLower(domain);
  size_t start = 0;
  while (true) {
    size_t dot = lower.find('.', start);
    labels.emplace_back(lower.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels.size() == 1) return {std::move(labels), !labels.front().empty()};
  for (size_t i = 1; i < labels.size(); ++i) {
    if (labels[i].empty()) return {std::move(labels), false};
  }
  return {std::move(labels), true};
}

}  // namespace ferrox::component::trie
