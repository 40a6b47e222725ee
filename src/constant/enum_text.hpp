// Text tables of the signed enumerations: one array of texts indexed by value, a fallback text for
// values outside it, and lookups for the parsers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.hpp"

namespace ferrox::constant::detail {

template <typename E, size_t N>
constexpr std::string_view EnumText(E v, const std::array<std::string_view, N>& texts, std::string_view fallback) {
  const auto i = static_cast<long long>(v);
  return i >= 0 && i < static_cast<long long>(N) ? texts[static_cast<size_t>(i)] : fallback;
}

// The value whose text equals `text` exactly.
template <typename E, size_t N>
std::optional<E> EnumFind(std::string_view text, const std::array<std::string_view, N>& texts) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every enumeration reads its text the same way, with a function found by argument-dependent
// lookup, which is also what the configuration decoder calls for a field of that type:
//   Error UnmarshalText(E& out, std::string_view text);   // `out` untouched on failure
// and names its type in the decoder's messages with TypeNameOf(const E*). An enumeration whose
// parser returns a Result gets its reader from AssignParsed.
template <typename E>
Error AssignParsed(E& out, Result<E> parsed) {
  if (!parsed) return parsed.error();
  out = *parsed;
  return {};
}

}  // namespace ferrox::constant::detail

// fmt prints an enumeration as its String() text (found by argument-dependent lookup).
#define FERROX_FORMAT_AS_STRING(T)                                            \
  template <>                                                                 \
  struct fmt::formatter<T> : fmt::formatter<std::string_view> {               \
    template <typename Ctx>                                                   \
    auto format(T v, Ctx& ctx) const {                                        \
      return fmt::formatter<std::string_view>::format(String(v), ctx);        \
    }                                                                         \
  }
