/*
 * Lower-cases a copy by byte range, so the locale has no influence and non-ASCII bytes pass
 * unchanged.
 */
#include "constant/enum_text.hpp"

namespace ferrox::constant::detail {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace ferrox::constant::detail
