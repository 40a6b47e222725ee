// Small list and value helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace ferrox::common::yaml {
class Value;
}

namespace ferrox::common::utils {

// The elements for which `pred` holds, in order.
template <typename T, typename Pred>
std::vector<T> Filter(const std::vector<T>& list, Pred pred) {
  std::vector<T> out;
  for (const T& v : list) {
    if (pred(v)) out.push_back(v);
  }
  return out;
}

// `fn` of each element, in order.
template <typename T, typename Fn>
auto Map(const std::vector<T>& list, Fn fn) -> std::vector<std::decay_t<std::invoke_result_t<Fn, const T&>>> {
  std::vector<std::decay_t<std::invoke_result_t<Fn, const T&>>> out;
  out.reserve(list.size());
  for (const T& v : list) out.push_back(fn(v));
  return out;
}

// A configuration value that may be one text or a list, as a list of texts: a text gives itself,
// a list gives each element in its default text form (numbers in decimal, texts as they are).
// Anything else, null included, fails with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const yaml::Value& value);

// The text with its characters (not bytes) in reverse order; an invalid byte counts as one
// character.
std::string Reverse(std::string_view text);

// The first value that is not the empty value, or the empty value.
template <typename T>
T EmptyOr(std::initializer_list<T> values) {
  for (const T& v : values) {
    if (v != T{}) return v;
  }
  return T{};
}

// `value`, when `ok`; otherwise a programming fault.
template <typename T>
T MustOK(T value, bool ok) {
  if (!ok) {
    std::fputs("MustOK: not ok\n", stderr);
    std::abort();
  }
  return value;
}

// Views of a text as bytes and of bytes as a text, without copying. Never modify the bytes.
inline std::span<const uint8_t> ImmutableBytesFromString(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view StringFromImmutableBytes(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ferrox::common::utils
