/*
 * Checks a host name in one pass, remembering the previous byte and the length of the current
 * label.
 */
#include "common/net/domain_name.hpp"

namespace ferrox::common::net {

bool IsDomainName(std::string_view s) {
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  bool non_numeric = false;
  // Starting as if behind a dot makes a leading '-' or '.' fail.
  char last = '.';
  size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      non_numeric = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      if (last == '.') return false;
      non_numeric = true;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63 && non_numeric;
}

}  // namespace ferrox::common::net
