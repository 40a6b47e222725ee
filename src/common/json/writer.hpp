// The one JSON writer of the engine: a streaming writer that produces compact JSON into a string.
//
// Output conventions (what the front end and the REST clients already parse):
//  - strings: `<` `>` `&` as \u003c \u003e \u0026, U+2028/U+2029 as \u2028/\u2029, control
//    characters as \b \f \n \r \t or \u00XX, invalid UTF-8 bytes each as \ufffd;
//  - numbers: integers in decimal; floats in their shortest round-trip form, plain notation for
//    1e-6 <= |x| < 1e21 and exponent notation ("1e+21", "1e-7") otherwise; NaN and infinities are
//    not JSON: they are written as null and recorded in Err();
//  - bytes as standard base64 with padding; times as RFC 3339 with trailing fraction zeros dropped;
//  - absent values (std::nullopt, an empty optional list) as null, empty lists as [].
//
// Commas and colons are placed by the writer: call Key() before each member of an object, and
// values one after the other inside arrays. A writer is used by one task at a time.
//
// Records write themselves with a member `void WriteJSON(json::Writer&) const`; types with a
// member `MarshalText() const` are written as that text; enumerations do the same with free
// functions `WriteJSON(json::Writer&, E)` or `MarshalText(E)` beside them. Writer::Value() dispatches
// on those and on the standard types, so a field table can hand every field to Value().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/type_traits.hpp"

namespace ferrox::common::json {

class Writer;

// Types that write themselves.
template <typename T>
concept SelfWriting = requires(const T& v, Writer& w) { v.WriteJSON(w); };
// Types written as their text form (enumerations and text-like vocabulary).
template <typename T>
concept TextMarshaling = requires(const T& v) {
  { v.MarshalText() } -> std::convertible_to<std::string_view>;
};
// The same as free functions found by argument-dependent lookup (enumerations cannot have
// members): `void WriteJSON(json::Writer&, T)` and `std::string_view MarshalText(T)`.
template <typename T>
concept FreeSelfWriting = requires(const T& v, Writer& w) { WriteJSON(w, v); };
template <typename T>
concept FreeTextMarshaling = requires(const T& v) {
  { MarshalText(v) } -> std::convertible_to<std::string_view>;
};

class Writer {
 public:
  Writer() = default;
  // A writer whose output has room for `reserve` bytes from the start.
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next object member.
  Writer& Key(std::string_view key);
  // A key written in the code (a literal): when it needs no escape, as it stands, which the
  // compiler settles while it builds the caller.
  template <size_t N>
  [[gnu::always_inline]] Writer& Key(const char (&key)[N]) {
    const std::string_view k(key);
    if (!NeedsNoEscape(k)) return Key(k);
    BeforeValue();
    out_ += '"';
    out_.append(k);
    out_.append("\":", 2);
    after_key_ = true;
    return *this;
  }

  Writer& String(std::string_view s);
  Writer& Bool(bool b);
  Writer& Null();
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  // A 32-bit float in its own shortest form (0.1f writes 0.1, not 0.10000000149011612).
  Writer& Float(float v);
  // Valid JSON written as it is (the caller guarantees it is one complete, compact value).
  Writer& Raw(std::string_view json);
  // Bytes as a base64 JSON string.
  Writer& Bytes(std::span<const std::byte> data);
  Writer& Bytes(std::span<const uint8_t> data);
  // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
  Writer& Time(const ferrox::Time& t);

  // Any supported value: see the header comment.
  template <typename T>
  Writer& Value(const T& v);
  // Key(key) then Value(v).
  template <typename T>
  Writer& Member(std::string_view key, const T& v) {
    Key(key);
    return Value(v);
  }
  template <size_t N, typename T>
  [[gnu::always_inline]] Writer& Member(const char (&key)[N], const T& v) {
    Key(key);
    return Value(v);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first value that could not be written (NaN, infinity), or the empty error.
  const Error& Err() const { return err_; }

 private:
  // Whether every byte of `s` is printable ASCII that JSON strings carry as it is.
  [[gnu::always_inline]] static constexpr bool NeedsNoEscape(std::string_view s) {
    for (const char c : s) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
  }
  void BeforeValue() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) {
      if (has_element_) out_ += ',';
      has_element_ = true;
    }
  }

  std::string out_;
  // Open containers, and whether the innermost one holds an element (a comma comes next). An
  // outer container always holds one: the container inside it.
  size_t depth_ = 0;
  bool has_element_ = false;
  bool after_key_ = false;
  Error err_;
};

// The JSON string form of `s` (quotes included), appended to `out`.
void AppendString(std::string& out, std::string_view s);
// Standard base64 with padding.
void AppendBase64(std::string& out, std::span<const uint8_t> data);

// One value as a compact JSON document.
template <typename T>
std::string Marshal(const T& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

namespace detail {
using ferrox::IsOptional;
using ferrox::IsStringMap;
using ferrox::IsVector;
}  // namespace detail

template <typename T>
Writer& Writer::Value(const T& v) {
  if constexpr (SelfWriting<T>) {
    v.WriteJSON(*this);
    return *this;
  } else if constexpr (FreeSelfWriting<T>) {
    WriteJSON(*this, v);
    return *this;
  } else if constexpr (TextMarshaling<T>) {
    return String(v.MarshalText());
  } else if constexpr (FreeTextMarshaling<T>) {
    return String(MarshalText(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return String(v);
  } else if constexpr (std::is_same_v<T, ferrox::Time>) {
    return Time(v);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return Null();
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? Value(*v) : Null();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<std::byte>>) {
    return Bytes(std::span(v));
  } else if constexpr (detail::IsVector<T>::value) {
    BeginArray();
    for (const auto& e : v) Value(e);
    return EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    // Keys sorted bytewise, whatever the map's own order.
    std::vector<const typename T::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    BeginObject();
    for (const auto* e : entries) Member(e->first, e->second);
    return EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: give it WriteJSON or MarshalText");
  }
}

}  // namespace ferrox::common::json
