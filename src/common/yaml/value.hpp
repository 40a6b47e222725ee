// The configuration tree: what a YAML document (or a JSON text) becomes before option records are
// filled from it. Maps keep document order and may hold keys of any kind, as YAML allows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ferrox::common::yaml {

class Value;
using List = std::vector<Value>;
// Entries in document order. A key written twice appears twice; lookups take the first.
using Map = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}                                    // NOLINT: implicit by design
  Value(bool b) : v_(b) {}                                    // NOLINT
  Value(int v) : v_(int64_t{v}) {}                            // NOLINT
  Value(int64_t v) : v_(v) {}                                 // NOLINT
  Value(uint64_t v) : v_(v) {}                                // NOLINT
  Value(double v) : v_(v) {}                                  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                  // NOLINT
  Value(List l) : v_(std::move(l)) {}                         // NOLINT
  Value(Map m) : v_(std::move(m)) {}                          // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsList() const { return kind() == Kind::kList; }

  // Accessors; each requires the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  List& AsList() { return std::get<List>(v_); }
  const Map& AsMap() const { return std::get<Map>(v_); }
  Map& AsMap() { return std::get<Map>(v_); }

  // The value of the first entry whose key is the text `key`; nullptr when absent or not a map.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  // The JSON form (through the engine's JSON writer): maps become objects with their keys in
  // byte order, non-text keys written as their text.
  template <typename W>
  void WriteJSON(W& w) const;

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

// The kind's name as decode errors print it: "null", "bool", "int", "uint", "float", "string",
// "list", "map".
std::string_view KindName(Value::Kind kind);

// Reads one YAML document. An empty document is null. Aliases are expanded.
Result<Value> Parse(std::string_view text);

// The tree of a plain scalar under the YAML 1.2 core schema (null, bool, int, float, else text).
Value ResolvePlainScalar(std::string_view text);

// A scalar key as text: the text itself, numbers in decimal, "true"/"false", "" for null.
std::string KeyText(const Value& key);

template <typename W>
void Value::WriteJSON(W& w) const {
  switch (kind()) {
    case Kind::kNull: w.Null(); break;
    case Kind::kBool: w.Bool(AsBool()); break;
    case Kind::kInt: w.Int(AsInt()); break;
    case Kind::kUint: w.Uint(AsUint()); break;
    case Kind::kFloat: w.Double(AsFloat()); break;
    case Kind::kString: w.String(AsString()); break;
    case Kind::kList:
      w.BeginArray();
      for (const Value& v : AsList()) v.WriteJSON(w);
      w.EndArray();
      break;
    case Kind::kMap: {
      std::vector<std::pair<std::string, const Value*>> entries;
      for (const auto& [k, v] : AsMap()) entries.emplace_back(KeyText(k), &v);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      w.BeginObject();
      for (const auto& [k, v] : entries) {
        w.Key(k);
        v->WriteJSON(w);
      }
      w.EndObject();
      break;
    }
  }
}

}  // namespace ferrox::common::yaml
