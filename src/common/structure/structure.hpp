// Fills option records from configuration maps. Every option record (a proxy, a named listener, a
// group, a provider, a plugin's options) is read by one Decoder whose tag family picks the keys.
// Problems of one record are collected and reported together in one error; the record's preset
// values stay where the map says nothing.
//
// Names printed in messages. Input kinds: "null", "bool", "int", "uint", "float", "string",
// "list", "map". Target types: "bool", "int8" "int16" "int32" "int64", "uint8" "uint16" "uint32"
// "uint64", "float32" "float64", "string", and for a type that parses itself from text its
// kTypeName (or TypeNameOf found by lookup), else "value". Kinds of fields that cannot be
// squashed: "bool", "int", "uint", "float", "string", "list", "map", "optional", "value".
// The number parser's errors are "invalid syntax" and "value out of range"; the Base64 decoder's
// is "bad base64 at byte N".
//
// A Decoder holds only its options: any number of tasks may decode with one at once.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "common/structure/fields.hpp"
#include "common/structure/fold.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::common::structure {

using yaml::Value;
using yaml::Map;

// Rewrites a key before the case-insensitive comparison.
using KeyRewriterFn = std::string (*)(std::string_view);
// "_" read as "-": the rewriter of the proxy and listener decoders.
std::string UnderscoreToHyphen(std::string_view key);

struct DecoderOptions {
  std::string TagKey;
  bool WeakTypes = false;
  KeyRewriterFn KeyRewriter = nullptr;
};

// ---- hooks a field type may offer ----

// A type that parses itself from text: a member `Status UnmarshalText(std::string_view)` or a
// function `Status UnmarshalText(T&, std::string_view)` found by argument-dependent lookup, or a
// specialisation of TextCodec.
template <typename T>
struct TextCodec;

template <>
struct TextCodec<net::IPAddr> {
  static constexpr std::string_view kTypeName = "IPAddr";
  static Status Parse(net::IPAddr& out, std::string_view text) {
    auto r = net::IPAddr::Parse(text);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  }
};
template <>
struct TextCodec<net::Prefix> {
  static constexpr std::string_view kTypeName = "Prefix";
  static Status Parse(net::Prefix& out, std::string_view text) {
    auto r = net::Prefix::Parse(text);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  }
};

template <typename T>
concept HasTextCodec = requires(T& t, std::string_view s) {
  { TextCodec<T>::Parse(t, s) } -> std::convertible_to<Status>;
};
template <typename T>
concept HasMemberUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::convertible_to<Status>;
};
template <typename T>
concept HasFreeUnmarshalText = requires(T& t, std::string_view s) {
  { UnmarshalText(t, s) } -> std::convertible_to<Status>;
};
template <typename T>
concept TextUnmarshaler = HasTextCodec<T> || HasMemberUnmarshalText<T> || HasFreeUnmarshalText<T>;

// A type that reads a whole configuration value itself (the ordered map).
template <typename T>
concept ValueUnmarshaler = requires(T& t, const Value& v) {
  { t.UnmarshalYAML(v) } -> std::convertible_to<Status>;
};

namespace detail {

// Texts of the messages, as users see them.
inline constexpr std::string_view kNotPointer = "decode must recive a ptr struct";
inline constexpr std::string_view kOutOfRange = "value out of range";

std::string CannotParse(std::string_view path, std::string_view type, std::string_view err);
std::string CannotParseInt(std::string_view path, std::string_view err);
std::string Unconvertible(std::string_view path, std::string_view type, const Value& in);
std::string NotSlice(std::string_view path);
std::string CannotBeNull(std::string_view path);
std::string ExpectedMap(std::string_view path, const Value& in);
std::string InvalidEntry(std::string_view path);
std::string Base64Error(std::string_view path, std::string_view err);
std::string UnsupportedSquash(std::string_view field, std::string_view kind);
std::string UnsetFields(std::string_view path, std::vector<std::string> keys);
std::string JoinMessages(const std::vector<std::string>& messages);
std::string IndexPath(std::string_view path, size_t index);
std::string KeyPath(std::string_view path, const Value& key);
std::string FieldPath(std::string_view path, std::string_view key);

// Number texts with automatic base ("0x", "0o", "0b", leading "0"), "_" between digits.
// On failure `err` gets the parser's text.
bool ParseSigned(std::string_view text, int bits, int64_t& out, std::string_view& err);
bool ParseUnsigned(std::string_view text, int bits, uint64_t& out, std::string_view& err);
bool ParseFloat(std::string_view text, int bits, double& out, std::string_view& err);
// "2.5E+00", "1E+02": the shortest digits in exponent form.
std::string FormatFloatE(double v);
// Standard padded Base64; on failure `err` gets the decoder's text.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, std::string& err);

template <typename T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    constexpr std::string_view kNames[] = {"int8", "int16", "int32", "int64"};
    return kNames[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view kNames[] = {"uint8", "uint16", "uint32", "uint64"};
    return kNames[sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3];
  } else if constexpr (HasTextCodec<T>) return TextCodec<T>::kTypeName;
  else if constexpr (requires { T::kTypeName; }) return T::kTypeName;
  else if constexpr (requires(const T* p) { TypeNameOf(p); }) return TypeNameOf(static_cast<const T*>(nullptr));
  else return "value";
}

template <typename T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_floating_point_v<T>) return "float";
  else if constexpr (std::is_integral_v<T>) return std::is_signed_v<T> ? "int" : "uint";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (IsOptional<T>::value) return "optional";
  else if constexpr (IsVector<T>::value) return "list";
  else if constexpr (IsMap<T>::value) return "map";
  else return "value";
}

template <typename T>
Status ParseText(T& out, std::string_view text) {
  if constexpr (HasTextCodec<T>) return TextCodec<T>::Parse(out, text);
  else if constexpr (HasMemberUnmarshalText<T>) return out.UnmarshalText(text);
  else return UnmarshalText(out, text);
}

Status Fail(std::string message);

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderOptions options) : opts_(std::move(options)) {}

  // Fills `*record` from the map `input`. A null record fails with "decode must recive a ptr
  // struct". The record is filled as decoding goes: on failure it is partly filled.
  template <Record T>
  Status Decode(const Value& input, T* record) const {
    if (record == nullptr) return detail::Fail(std::string(detail::kNotPointer));
    return DecodeRecord("", input, *record);
  }

  const DecoderOptions& Options() const { return opts_; }

 private:
  template <typename T>
  Status DecodeAny(const std::string& path, const Value& in, T& out) const;
  template <typename T>
  Status DecodeScalar(const std::string& path, const Value& in, T& out) const;
  template <typename T>
  Status DecodeList(const std::string& path, const Value& in, std::vector<T>& out) const;
  template <typename M>
  Status DecodeMap(const std::string& path, const Value& in, M& out) const;
  template <Record T>
  Status DecodeRecord(const std::string& path, const Value& in, T& out) const;

  // Converts a scalar input to text by the rules of a text target; false when it cannot.
  bool ToText(const Value& in, std::string& out) const;

  // One field to be read from a record's map, with its value behind a type-erased decode call.
  struct Slot {
    std::string_view name;
    std::string_view tags;
    std::function<Status(const std::string& path, const Value& in)> decode;
  };
  struct Collector {
    std::vector<Slot> fields;
    std::optional<Slot> remain;
    std::deque<std::function<void()>> queue;
    std::vector<std::string> errors;
  };
  template <Record T>
  void Collect(T& rec, Collector& c) const;
  Status DecodeCollected(const std::string& path, const Value& in, Collector& c) const;

  DecoderOptions opts_;
};

inline Decoder NewDecoder(DecoderOptions options) { return Decoder(std::move(options)); }

// ---- implementation ----

template <typename T>
Status Decoder::DecodeAny(const std::string& path, const Value& in, T& out) const {
  if (in.IsNull()) return {};
  if constexpr (detail::IsOptional<T>::value) {
    if (!out.has_value()) out.emplace();
    return DecodeAny(path, in, *out);
  } else if constexpr (TextUnmarshaler<T>) {
    std::string text;
    if (!ToText(in, text)) {
      return detail::Fail(detail::Unconvertible(path, detail::TypeName<T>(), in));
    }
    Status st = detail::ParseText(out, text);
    if (!st) return detail::Fail(detail::CannotParse(path, detail::TypeName<T>(), st.error().Message()));
    return {};
  } else if constexpr (std::is_same_v<T, Value>) {
    out = in;
    return {};
  } else if constexpr (ValueUnmarshaler<T>) {
    Status st = out.UnmarshalYAML(in);
    if (!st) return detail::Fail(detail::CannotParse(path, detail::TypeName<T>(), st.error().Message()));
    return {};
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return DecodeScalar(path, in, out);
  } else if constexpr (detail::IsVector<T>::value) {
    return DecodeList(path, in, out);
  } else if constexpr (detail::IsMap<T>::value) {
    return DecodeMap(path, in, out);
  } else if constexpr (Record<T>) {
    return DecodeRecord(path, in, out);
  } else {
    static_assert(sizeof(T) == 0, "this field type cannot be decoded");
  }
}

template <typename T>
Status Decoder::DecodeScalar(const std::string& path, const Value& in, T& out) const {
  using K = Value::Kind;
  const bool weak = opts_.WeakTypes;
  auto unconvertible = [&] { return detail::Fail(detail::Unconvertible(path, detail::TypeName<T>(), in)); };
  auto out_of_range = [&] { return detail::Fail(detail::CannotParseInt(path, detail::kOutOfRange)); };
  const K kind = in.kind();

  if constexpr (std::is_same_v<T, bool>) {
    if (kind == K::kBool) out = in.AsBool();
    else if (kind == K::kInt && weak) out = in.AsInt() != 0;
    else if (kind == K::kUint && weak) out = in.AsUint() != 0;
    else return unconvertible();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    constexpr int kBits = sizeof(T) * 8;
    // Numbers that do not fit the field are refused instead of being cut to its low bits.
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      if (kind == K::kInt) {
        v = in.AsInt();
      } else if (kind == K::kUint && weak) {
        if (in.AsUint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return out_of_range();
        v = static_cast<int64_t>(in.AsUint());
      } else if (kind == K::kFloat && weak) {
        double d = in.AsFloat();
        if (!(d > -9223372036854775809.0 && d < 9223372036854775808.0)) return out_of_range();
        v = static_cast<int64_t>(d);
      } else if (kind == K::kString && weak) {
        std::string_view err;
        if (!detail::ParseSigned(in.AsString(), kBits, v, err)) return detail::Fail(detail::CannotParseInt(path, err));
      } else {
        return unconvertible();
      }
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return out_of_range();
      out = static_cast<T>(v);
    } else {
      uint64_t v = 0;
      if (kind == K::kUint) {
        v = in.AsUint();
      } else if (kind == K::kInt && weak) {
        if (in.AsInt() < 0) return out_of_range();
        v = static_cast<uint64_t>(in.AsInt());
      } else if (kind == K::kFloat && weak) {
        double d = in.AsFloat();
        if (!(d > -1.0 && d < 18446744073709551616.0)) return out_of_range();
        v = static_cast<uint64_t>(d);
      } else if (kind == K::kString && weak) {
        std::string_view err;
        if (!detail::ParseUnsigned(in.AsString(), kBits, v, err)) return detail::Fail(detail::CannotParseInt(path, err));
      } else {
        return unconvertible();
      }
      if (v > std::numeric_limits<T>::max()) return out_of_range();
      out = static_cast<T>(v);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr int kBits = sizeof(T) * 8;
    double v = 0;
    if (kind == K::kFloat) v = in.AsFloat();
    else if (kind == K::kUint) v = static_cast<double>(in.AsUint());
    else if (kind == K::kInt && weak) v = static_cast<double>(in.AsInt());
    else if (kind == K::kString && weak) {
      std::string_view err;
      if (!detail::ParseFloat(in.AsString(), kBits, v, err)) return detail::Fail(detail::CannotParseInt(path, err));
    } else {
      return unconvertible();
    }
    if constexpr (kBits == 32) {
      if (std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max()) return out_of_range();
    }
    out = static_cast<T>(v);
    return {};
  } else {
    static_assert(std::is_same_v<T, std::string>);
    if (kind == K::kBool) return unconvertible();
    if (!weak && kind != K::kString) return unconvertible();
    if (!ToText(in, out)) return unconvertible();
    return {};
  }
}

template <typename T>
Status Decoder::DecodeList(const std::string& path, const Value& in, std::vector<T>& out) const {
  if constexpr (std::is_same_v<T, uint8_t>) {
    if (in.IsString()) {
      std::vector<uint8_t> bytes;
      std::string err;
      if (!detail::DecodeBase64(in.AsString(), bytes, err)) return detail::Fail(detail::Base64Error(path, err));
      out = std::move(bytes);
      return {};
    }
  }
  if (!in.IsList()) return detail::Fail(detail::NotSlice(path));
  const auto& items = in.AsList();
  std::vector<T> result(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string elem_path = detail::IndexPath(path, i);
    if (items[i].IsNull()) {
      constexpr bool kNullable = detail::IsMap<T>::value || detail::IsVector<T>::value;
      if (!opts_.WeakTypes && !kNullable) return detail::Fail(detail::CannotBeNull(elem_path));
      continue;
    }
    TRY_VOID(DecodeAny(elem_path, items[i], result[i]));
  }
  out = std::move(result);
  return {};
}

template <typename M>
Status Decoder::DecodeMap(const std::string& path, const Value& in, M& out) const {
  if (!in.IsMap()) return detail::Fail(detail::ExpectedMap(path, in));
  std::vector<std::string> errors;
  for (const auto& [key, value] : in.AsMap()) {
    std::string entry_path = detail::KeyPath(path, key);
    typename M::key_type k{};
    if (Status st = DecodeAny(entry_path, key, k); !st) {
      errors.push_back(st.error().Message());
      continue;
    }
    if (value.IsNull()) {
      errors.push_back(detail::InvalidEntry(entry_path));
      continue;
    }
    typename M::mapped_type v{};
    if (Status st = DecodeAny(entry_path, value, v); !st) {
      errors.push_back(st.error().Message());
      continue;
    }
    out.insert_or_assign(std::move(k), std::move(v));
  }
  if (!errors.empty()) return detail::Fail(detail::JoinMessages(errors));
  return {};
}

template <Record T>
void Decoder::Collect(T& rec, Collector& c) const {
  ForEachField(rec, [&](const auto& field, auto& member) {
    using M = std::remove_reference_t<decltype(member)>;
    auto tag_text = LookupTag(field.tags, opts_.TagKey);
    TagValue tag = ParseTag(tag_text.value_or(""));
    // Only the first of "squash" and "remain" counts, as the tag is read left to right.
    bool squash = false, remain = false;
    for (std::string_view rest = tag.options; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view opt = rest.substr(0, comma);
      if (opt == "squash") { squash = true; break; }
      if (opt == "remain") { remain = true; break; }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (field.embedded || squash) {
      if constexpr (Record<M>) {
        c.queue.push_back([this, &member, &c] { Collect(member, c); });
        return;
      } else if constexpr (detail::IsOptional<M>::value) {
        if constexpr (Record<typename M::value_type>) {
          if (member.has_value()) {
            c.queue.push_back([this, &member, &c] { Collect(*member, c); });
            return;
          }
        }
      }
      if (squash) {
        c.errors.push_back(detail::UnsupportedSquash(field.name, detail::KindName<M>()));
        return;
      }
    }
    Slot slot{field.name, field.tags,
              [this, &member](const std::string& path, const Value& in) { return DecodeAny(path, in, member); }};
    if (remain) c.remain = std::move(slot);
    else c.fields.push_back(std::move(slot));
  });
}

template <Record T>
Status Decoder::DecodeRecord(const std::string& path, const Value& in, T& out) const {
  if (!in.IsMap()) return detail::Fail(detail::ExpectedMap(path, in));
  Collector c;
  c.queue.push_back([this, &out, &c] { Collect(out, c); });
  while (!c.queue.empty()) {
    auto next = std::move(c.queue.front());
    c.queue.pop_front();
    next();
  }
  return DecodeCollected(path, in, c);
}

}  // namespace ferrox::common::structure
