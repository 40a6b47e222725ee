/*
 * Cuts a text into views of the caller's buffer, which must outlive them; an empty text gives one
 * empty piece.
 */
#include "rules/text.hpp"

namespace ferrox::rules {

std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next + 1;
  }
}

}  // namespace ferrox::rules
