/*
 * Decodes the text forms of an insertion-ordered map: a JSON object or a YAML mapping is walked in
 * source order and each pair is handed to the caller's `set`. For JSON, only the outermost object
 * is walked by hand, through a small cursor that delegates each key and each member value to
 * Boost.JSON; FromJSON then converts the value recursively. Pairs are delivered as they are read,
 * so an error midway leaves the earlier ones already set.
 */
#include "common/orderedmap/orderedmap.hpp"

#include <boost/json/error.hpp>
#include <boost/json/parser.hpp>

#include "base/text.hpp"

namespace ferrox::common::orderedmap::detail {

namespace {

constexpr std::string_view kExpectOpen = "expect JSON object open with '{'";
constexpr std::string_view kExpectClose = "expect JSON object close with '}'";
constexpr std::string_view kKeyNotString = "key must be a string, got {}\n";
constexpr std::string_view kNotMapping = "pipeline must contain YAML mapping, has {}";

// Objects become ordinary maps, arrays lists, every number a float, null the absent value.
yaml::Value FromJSON(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return yaml::Value();
    case boost::json::kind::bool_: return yaml::Value(v.get_bool());
    // A double holds integers exactly only up to 2^53, so 9007199254740993 arrives as
    // 9007199254740992.
    case boost::json::kind::int64: return yaml::Value(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64: return yaml::Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return yaml::Value(v.get_double());
    case boost::json::kind::string: return yaml::Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      yaml::List list;
      for (const auto& e : v.get_array()) list.push_back(FromJSON(e));
      return yaml::Value(std::move(list));
    }
    case boost::json::kind::object: {
      yaml::Map map;
      for (const auto& [k, e] : v.get_object()) map.emplace_back(yaml::Value(std::string(k)), FromJSON(e));
      return yaml::Value(std::move(map));
    }
  }
  return yaml::Value();
}

// A cursor over the text, which it views without copying, so the text must outlive it. Call Skip
// only after Peek has returned a character: Peek leaves `pos_` on that character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next significant character, or 0 at the end.
  char Peek() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  void Skip() { ++pos_; }
  bool AtEnd() { return Peek() == '\0'; }

  // One complete JSON value starting at the next significant character.
  Result<boost::json::value> Value() {
    // Called for its side effect of moving `pos_` past whitespace.
    Peek();
    boost::json::parser p;
    boost::system::error_code ec;
    // Stops after one value instead of rejecting what follows: on `"a":1` it consumes the three
    // characters of the key and leaves the colon for the caller.
    size_t n = p.write_some(text_.substr(pos_), ec);
    if (ec == boost::json::error::incomplete) return Error::UnexpectedEOF();
    if (ec) return Error::New(ec.message());
    pos_ += n;
    return p.release();
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Leaves out '{', which each caller treats separately: it is the right opening for the document
// but a wrong start for a key.
bool StartsValue(char c) {
  return c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

std::string_view TokenKind(char c) {
  if (c == '"') return "string";
  if (c == 't' || c == 'f') return "bool";
  if (c == 'n') return "nil";
  if (c == '[' || c == '{') return "delim";
  return "number";
}

Error InvalidCharacter(char c, std::string_view context) {
  return Error::Format("unexpected {} {}", Quote(std::string_view(&c, 1)), context);
}

}  // namespace

// Blank input yields EOF, while text that ends inside the object yields UnexpectedEOF, so callers
// can tell the two apart.
Status UnmarshalJSONObject(std::string_view json, const std::function<void(std::string, yaml::Value)>& set) {
  Reader r(json);
  char c = r.Peek();
  if (c == '\0') return Error::EOF_();
  if (c != '{') {
    if (StartsValue(c)) return Error::New(std::string(kExpectOpen));
    return InvalidCharacter(c, "where a value belongs");
  }
  r.Skip();
  for (;;) {
    c = r.Peek();
    if (c == '\0') return Error::UnexpectedEOF();
    // A ']' also leaves the loop, so that the check after it reports the mismatch: `{"a":1]` sets
    // a, then fails with kExpectClose.
    if (c == '}' || c == ']') break;
    if (c != '"') {
      if (StartsValue(c) || c == '{') return Error::New(fmt::format(fmt::runtime(kKeyNotString), TokenKind(c)));
      return InvalidCharacter(c, "where an object key belongs");
    }
    // The quote seen above means a successful parse is a string, which get_string below relies on.
    auto key = r.Value();
    if (!key) return key.error();
    c = r.Peek();
    if (c == '\0') return Error::UnexpectedEOF();
    if (c != ':') return InvalidCharacter(c, "after an object key");
    r.Skip();
    if (r.AtEnd()) return Error::UnexpectedEOF();
    auto value = r.Value();
    if (!value) return value.error();
    set(std::string(key->get_string()), FromJSON(*value));
    c = r.Peek();
    if (c == ',') {
      r.Skip();
      continue;
    }
    if (c == '\0') return Error::UnexpectedEOF();
    if (c != '}' && c != ']') return InvalidCharacter(c, "after an object member");
  }
  if (r.Peek() != '}') return Error::New(std::string(kExpectClose));
  return {};
}

Status UnmarshalYAMLMapping(const yaml::Value& node, const std::function<void(std::string, yaml::Value)>& set) {
  if (!node.IsMap()) {
    // The reader's node kinds: sequence 2, mapping 4, scalar 8.
    int kind = node.IsList() ? 2 : 8;
    return Error::New(fmt::format(fmt::runtime(kNotMapping), kind));
  }
  for (const auto& [k, v] : node.AsMap()) {
    if (k.IsMap() || k.IsList()) {
      return Error::Format("a YAML {} key where text belongs", yaml::KindName(k.kind()));
    }
    set(yaml::KeyText(k), v);
  }
  return {};
}

}  // namespace ferrox::common::orderedmap::detail
