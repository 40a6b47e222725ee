/*
 * Turns YAML text into a tree of Value nodes and offers lookups on it. Parse feeds the events of
 * yaml-cpp's parser to a Builder, which keeps a stack of open containers and hangs each finished
 * node in the one on top. Plain scalars pass through ResolvePlainScalar, which tries null, bool,
 * integer and float before settling for a string. Anchored nodes are kept with their height, so
 * that an alias counts its whole depth against the nesting limit. Syntax errors and excess depth
 * both leave Parse as an Error.
 */
#include "common/yaml/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

namespace ferrox::common::yaml {

namespace {

// Refuses an empty run, so a lone sign is no integer.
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
  // The prefix allows no sign: -0x10 takes the other branch, fails the digit test and ends as a
  // string. A leading zero alone stays decimal, so 010 is 10.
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
  // Overflow also returns nothing: a decimal then becomes a float, but a hex or octal scalar a
  // string, since ResolveFloat knows no prefix.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The magnitude may reach 2^63, one above the positive limit: 0 - 2^63 wraps to 2^63 in
    // uint64, which the cast turns into the lowest int64.
    if (u > uint64_t{1} << 63) return std::nullopt;
    return Value(static_cast<int64_t>(0 - u));
  }
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
  return Value(u);
}

std::optional<Value> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off first because std::from_chars accepts no plus.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body = body.substr(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the whole scalar, so a signed -.nan stays a string.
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
  // Leftover text makes the scalar a string: 1.2.3 stops at the second dot.
  if (i != body.size()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (p != body.data() + body.size() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (ec == std::errc::result_out_of_range) d = std::numeric_limits<double>::infinity();
  return Value(neg ? -d : d);
}

// yaml-cpp reports quoted scalars with the tag !, so a quoted 8080 stays a string while a plain
// one becomes an integer.
bool IsStrTag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str"; }

// Aliases can build trees that expand exponentially; a real configuration never nests this deep.
constexpr size_t kMaxDepth = 256;

// Levels below `v` (0 for a scalar).
size_t Height(const Value& v) {
  // Keys count as well as values, and [[1]] gives 2. The recursion is bounded because the Builder
  // limits the depth of what it measures.
  size_t h = 0;
  if (v.IsList()) {
    for (const Value& item : v.AsList()) h = std::max(h, Height(item) + 1);
  } else if (v.IsMap()) {
    for (const auto& [k, item] : v.AsMap()) h = std::max({h, Height(k) + 1, Height(item) + 1});
  }
  return h;
}

// Builds the Value tree straight from the parser's events. Going through the library's own node
// graph first cost three quarters of the time to load a large configuration, nearly all of it in
// allocating and freeing its nodes.
class Builder final : public YAML::EventHandler {
 public:
  // Thrown to leave the parser's event loop, as the handlers return nothing; Parse catches it.
  struct Failed {
    Error err;
  };

  Value Take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Add(Value(), anchor, 0); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    // An anchor is recorded only when its node is complete, so an alias inside its own container,
    // as in &a [*a], finds nothing and becomes null.
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Add(Value(), YAML::NullAnchor, 0);
      return;
    }
    Add(it->second.first, YAML::NullAnchor, it->second.second);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    Add(IsStrTag(tag) ? Value(value) : ResolvePlainScalar(value), anchor, 0);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(false, anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    Open(true, anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  // An open container. `key` is set while a map entry waits for its value; being optional, it
  // tells a null key from no key.
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = YAML::NullAnchor;
    List list;
    Map map;
    std::optional<Value> key;
  };

  void CheckDepth(size_t height) const {
    // An aliased node of height 3 passes inside 253 open containers, 253 + 3 = 256, and fails
    // inside 254.
    if (stack_.size() + height > kMaxDepth) throw Failed{Error::New("YAML nested deeper than 256 levels")};
  }
  void Open(bool is_map, YAML::anchor_t anchor) {
    CheckDepth(0);
    stack_.push_back(Frame{is_map, anchor, {}, {}, std::nullopt});
  }
  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Value v = f.is_map ? Value(std::move(f.map)) : Value(std::move(f.list));
    // Measured before `v` moves: the order in which arguments are evaluated is unspecified.
    const size_t height = f.anchor == YAML::NullAnchor ? 0 : Height(v);
    // Height 0 is enough without an anchor: everything inside was checked at its own depth when it
    // was added.
    Add(std::move(v), f.anchor, height);
  }
  // Places a finished node in its parent; `height` is its own depth, for the anchor table.
  void Add(Value v, YAML::anchor_t anchor, size_t height) {
    CheckDepth(height);
    // Must come before the moves below, which give `v` away.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, height};
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (!top.is_map) {
      top.list.push_back(std::move(v));
    } else if (!top.key) {
      top.key = std::move(v);
    } else {
      // Duplicate keys are all kept in document order; Find returns the first.
      top.map.emplace_back(std::move(*top.key), std::move(v));
      top.key.reset();
    }
  }

  Value root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<Value, size_t>> anchors_;
};

}  // namespace

// The plain key 80 is an integer and is not found by the text "80". The result points into this
// value's map and must not outlive it.
const Value* Value::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (const auto& [k, v] : AsMap()) {
    if (k.IsString() && k.AsString() == key) return &v;
  }
  return nullptr;
}

std::string_view KindName(Value::Kind kind) {
  // Indexed by the enumerator, so the order must follow Value::Kind.
  static constexpr std::string_view kNames[] = {"null", "bool", "int", "uint", "float", "string", "list", "map"};
  return kNames[static_cast<size_t>(kind)];
}

// Distinct keys can share a text: the integer 1 and the string "1" both give 1, and every list
// gives the word list.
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

// Integers are tried before floats, since ResolveFloat would accept 12 too. Words outside these
// lists, such as yes, stay strings.
Value ResolvePlainScalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value(false);
  if (auto v = ResolveInt(s)) return std::move(*v);
  if (auto v = ResolveFloat(s)) return std::move(*v);
  return Value(std::string(s));
}

Result<Value> Parse(std::string_view text) {
  // Only the first document counts; an empty input is null.
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder;
    parser.HandleNextDocument(builder);
    return builder.Take();
  } catch (const Builder::Failed& f) {
    return f.err;
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("invalid YAML: ") + e.what());
  }
}

}  // namespace ferrox::common::yaml
