// The field table of an option record: one list per record type that names each field, points at
// it, and carries its tag text for every family that reads or writes it. The map decoder, the JSON
// writer and Equal all walk this one table, so a field added to a record is seen by all three.
//
//   struct ProxyBase {
//     std::string name;
//     uint16_t port = 0;
//     FERROX_FIELDS(ProxyBase,
//         FERROX_FIELD(name, R"(proxy:"name" json:"name")"),
//         FERROX_FIELD(port, R"(proxy:"port" json:"port")"))
//   };
//
// Tags have the form family:"key,option,option" separated by blanks. An embedded record (one whose
// fields belong to the outer record, with no key of its own) is listed with FERROX_EMBED.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/type_traits.hpp"

namespace ferrox::common::structure {

template <typename Owner, typename Member>
struct Field {
  using owner_type = Owner;
  using member_type = Member;

  std::string_view name;  // the member's own name: the key when a family's tag gives none
  Member Owner::*ptr;
  std::string_view tags;
  bool embedded = false;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> MakeField(std::string_view name, Member Owner::*ptr, std::string_view tags,
                                         bool embedded = false) {
  return Field<Owner, Member>{name, ptr, tags, embedded};
}

// A record is a type with a field table.
template <typename T>
concept Record = requires { T::FerroxFields(); };

// The tag text of `family` in `tags` (`proxy:"port,omitempty"` gives "port,omitempty"), or
// nullopt when the family has no tag there.
constexpr std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view family) {
  while (!tags.empty()) {
    size_t i = 0;
    while (i < tags.size() && tags[i] == ' ') ++i;
    tags.remove_prefix(i);
    size_t colon = tags.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tags.size() || tags[colon + 1] != '"') return std::nullopt;
    std::string_view name = tags.substr(0, colon);
    size_t end = tags.find('"', colon + 2);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view value = tags.substr(colon + 2, end - colon - 2);
    if (name == family) return value;
    tags.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A parsed tag text: the key and whether an option is present.
struct TagValue {
  std::string_view key;
  std::string_view options;  // what follows the key's comma, possibly empty

  bool Has(std::string_view option) const {
    std::string_view rest = options;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (rest.substr(0, comma) == option) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  }
};

constexpr TagValue ParseTag(std::string_view tag) {
  size_t comma = tag.find(',');
  if (comma == std::string_view::npos) return TagValue{tag, {}};
  return TagValue{tag.substr(0, comma), tag.substr(comma + 1)};
}

// Calls fn(field, member) for every field of `rec` in declaration order; `member` is a reference
// to the field's value (const when `rec` is const).
template <Record T, typename Fn>
void ForEachField(T& rec, Fn&& fn) {
  using Plain = std::remove_const_t<T>;
  std::apply([&](const auto&... field) { (fn(field, rec.*(field.ptr)), ...); }, Plain::FerroxFields());
}

namespace detail {
using ferrox::IsMap;
using ferrox::IsOptional;
using ferrox::IsVector;

template <typename T>
bool ValueEqual(const T& a, const T& b);
}  // namespace detail

// True when every field of the two records is equal, nested records compared field by field.
template <Record T>
bool Equal(const T& a, const T& b) {
  bool same = true;
  std::apply([&](const auto&... field) { ((same = same && detail::ValueEqual(a.*(field.ptr), b.*(field.ptr))), ...); },
             T::FerroxFields());
  return same;
}

namespace detail {
template <typename T>
bool ValueEqual(const T& a, const T& b) {
  if constexpr (Record<T>) {
    return Equal(a, b);
  } else if constexpr (IsOptional<T>::value) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || ValueEqual(*a, *b);
  } else if constexpr (IsVector<T>::value) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!ValueEqual(a[i], b[i])) return false;
    }
    return true;
  } else if constexpr (IsMap<T>::value) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end() || !ValueEqual(v, it->second)) return false;
    }
    return true;
  } else {
    return a == b;
  }
}
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (requires { v.IsNull(); }) {
    return v.IsNull();
  } else {
    return false;
  }
}

template <typename W, typename T>
void WriteJSONMembers(W& w, const T& rec) {
  ForEachField(rec, [&](const auto& field, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    auto tag_text = LookupTag(field.tags, "json");
    TagValue tag = ParseTag(tag_text.value_or(""));
    if (tag.key == "-") return;
    if constexpr (Record<M>) {
      // An embedded record without a JSON key of its own lends its fields to the outer object.
      if (field.embedded && tag.key.empty()) {
        WriteJSONMembers(w, member);
        return;
      }
    }
    if (tag.Has("omitempty") && IsEmptyValue(member)) return;
    w.Key(tag.key.empty() ? field.name : tag.key);
    w.Value(member);
  });
}
}  // namespace detail

// Writes the record as a JSON object: fields in declaration order under their "json" keys
// ("-" leaves a field out, "omitempty" leaves out a zero, empty or absent value). `W` is the
// engine's JSON writer (common/json/writer.hpp).
template <typename W, Record T>
void WriteJSON(W& w, const T& rec) {
  w.BeginObject();
  detail::WriteJSONMembers(w, rec);
  w.EndObject();
}

}  // namespace ferrox::common::structure

// The field table, and the JSON form that the engine's writer picks up through WriteJSON.
#define FERROX_FIELDS(Type, ...)                                                        \
  static constexpr auto FerroxFields() {                                                \
    using FerroxSelf = Type;                                                            \
    return std::make_tuple(__VA_ARGS__);                                                \
  }                                                                                     \
  template <typename FerroxWriter>                                                      \
  void WriteJSON(FerroxWriter& w) const {                                               \
    ::ferrox::common::structure::WriteJSON(w, *this);                                   \
  }
#define FERROX_FIELD(member, tags) ::ferrox::common::structure::MakeField(#member, &FerroxSelf::member, tags)
#define FERROX_EMBED(member, tags) ::ferrox::common::structure::MakeField(#member, &FerroxSelf::member, tags, true)
