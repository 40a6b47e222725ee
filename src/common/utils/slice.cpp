#include "common/utils/slice.hpp"

#include "base/text.hpp"

namespace ferrox::common::utils {

std::string Reverse(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t end = out.size();
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text.substr(i));
    const size_t n = r.size == 0 ? 1 : r.size;
    end -= n;
    out.replace(end, n, text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace ferrox::common::utils
