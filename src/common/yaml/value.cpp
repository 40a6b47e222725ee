#include "common/yaml/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace ferrox::common::yaml {

namespace {

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

// An integer of the core schema: decimal with an optional sign, 0x hex, 0o octal. Positive values
// beyond int64 become uint; beyond uint64 the scalar is read as a float.
std::optional<Value> ResolveInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (!IsDigits(digits, base)) return std::nullopt;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    if (u > uint64_t{1} << 63) return std::nullopt;
    return Value(static_cast<int64_t>(0 - u));
  }
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
  return Value(u);
}

std::optional<Value> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (p != body.data() + body.size() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  return Value(neg ? -d : d);
}

bool IsStrTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str"; }

Result<Value> Convert(const YAML::Node& node, int depth);

Result<Value> ConvertScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (IsStrTag(node.Tag())) return Value(text);
  return ResolvePlainScalar(text);
}

Result<Value> Convert(const YAML::Node& node, int depth) {
  // Aliases can build trees that expand exponentially; a real configuration never nests this deep.
  constexpr int kMaxDepth = 256;
  if (depth > kMaxDepth) return Error::New("yaml: exceeded max depth of 256");
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value();
    case YAML::NodeType::Scalar:
      return ConvertScalar(node);
    case YAML::NodeType::Sequence: {
      List list;
      list.reserve(node.size());
      for (const auto& item : node) {
        auto v = Convert(item, depth + 1);
        if (!v) return v.error();
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    case YAML::NodeType::Map: {
      Map map;
      for (const auto& entry : node) {
        auto k = Convert(entry.first, depth + 1);
        if (!k) return k.error();
        auto v = Convert(entry.second, depth + 1);
        if (!v) return v.error();
        map.emplace_back(std::move(*k), std::move(*v));
      }
      return Value(std::move(map));
    }
  }
  return Value();
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    if (k.IsString() && k.AsString() == key) return &v;
  }
  return nullptr;
}

std::string_view KindName(Value::Kind kind) {
  static constexpr std::string_view kNames[] = {"null", "bool", "int", "uint", "float", "string", "list", "map"};
  return kNames[static_cast<size_t>(kind)];
}

std::string KeyText(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::kString: return key.AsString();
    case Value::Kind::kInt: return std::to_string(key.AsInt());
    case Value::Kind::kUint: return std::to_string(key.AsUint());
    case Value::Kind::kFloat: return fmt::format("{}", key.AsFloat());
    case Value::Kind::kBool: return key.AsBool() ? "true" : "false";
    case Value::Kind::kNull: return "";
    default: return std::string(KindName(key.kind()));
  }
}

Value ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto v = ResolveInt(s)) return std::move(*v);
  if (auto v = ResolveFloat(s)) return std::move(*v);
  return Value(std::string(s));
}

Result<Value> Parse(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Convert(root, 0);
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
}

}  // namespace ferrox::common::yaml
