/*
 * Matches the entries of a map to the fields of a record and converts scalar text to numbers and
 * bytes. DecodeCollected pairs each collected slot with an entry, runs the slot's own decoder on
 * it and gathers the failures, so that one error reports them together. The helpers in detail
 * build the message texts and the paths in them, and parse integers, floats and base64. Those
 * parsers take no path: they return false and fill err, which can then be placed in a message.
 */
#include "common/structure/structure.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace ferrox::common::structure {

std::string UnderscoreToHyphen(std::string_view key) {
  std::string out(key);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// A string is taken as it is, and numbers only with WeakTypes. Other kinds return false, and out
// is then left unchanged.
bool Decoder::ToText(const Value& in, std::string& out) const {
  using K = Value::Kind;
  switch (in.kind()) {
    case K::kString:
      out = in.AsString();
      return true;
    case K::kInt:
      if (!opts_.WeakTypes) return false;
      out = std::to_string(in.AsInt());
      return true;
    case K::kUint:
      if (!opts_.WeakTypes) return false;
      out = std::to_string(in.AsUint());
      return true;
    case K::kFloat:
      if (!opts_.WeakTypes) return false;
      out = detail::FormatFloatE(in.AsFloat());
      return true;
    default:
      return false;
  }
}

// The slots are handled in their collected order, and a failing one does not stop the rest.
// Leftover entries go to the remain slot, and missing keys are reported after the decode errors.
Status Decoder::DecodeCollected(const std::string& path, const Value& in, Collector& c) const {
  const Map& entries = in.AsMap();
  std::vector<bool> used(entries.size(), false);
  std::vector<std::string> unset;

  for (const Slot& slot : c.fields) {
    TagValue tag = ParseTag(LookupTag(slot.tags, opts_.TagKey).value_or(""));
    // The field is skipped before any lookup, so an entry under its name stays unused and can end
    // up in remain.
    if (tag.key == "-") continue;
    const bool optional = tag.Has("omitempty");
    std::string key(tag.key.empty() ? slot.name : tag.key);

    size_t found = entries.size();
    // An exact match is tried over the whole map first: with the entries "Port" and "port", the
    // key "port" takes the second one, whatever their order.
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].first.IsString() && entries[i].first.AsString() == key) {
        found = i;
        break;
      }
    }
    if (found == entries.size()) {
      // Both sides are rewritten before the comparison: with UnderscoreToHyphen, "a_b" in a tag
      // matches "A-B" in the map. The rewritten key also shows up in paths and in the list of
      // unset fields.
      if (opts_.KeyRewriter) key = opts_.KeyRewriter(key);
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].first.IsString()) continue;
        const std::string& raw = entries[i].first.AsString();
        bool match = opts_.KeyRewriter ? EqualFold(opts_.KeyRewriter(raw), key) : EqualFold(raw, key);
        if (match) {
          found = i;
          break;
        }
      }
    }
    if (found == entries.size()) {
      if (!optional) unset.push_back(key);
      continue;
    }
    // Marked before decoding, so an entry that fails to decode does not go to remain as well. The
    // searches ignore this mark: two slots with the same key both read the entry.
    used[found] = true;
    if (Status st = slot.decode(detail::FieldPath(path, key), entries[found].second); !st) {
      c.errors.push_back(st.error().Message());
    }
  }

  // Entries whose key is not a string match no slot, so they are collected here too. With nothing
  // left over, the remain slot's decoder is not run.
  if (c.remain) {
    Map rest;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!used[i]) rest.push_back(entries[i]);
    }
    if (!rest.empty()) {
      if (Status st = c.remain->decode(path, Value(std::move(rest))); !st) c.errors.push_back(st.error().Message());
    }
  }
  if (!unset.empty()) c.errors.push_back(detail::UnsetFields(path, std::move(unset)));
  if (!c.errors.empty()) return detail::Fail(detail::JoinMessages(c.errors));
  return {};
}

namespace detail {

Status Fail(std::string message) { return Error::New(std::move(message)); }

std::string CannotParse(std::string_view path, std::string_view type, std::string_view err) {
  return fmt::format("cannot parse '{}' as {}: {}", path, type, err);
}
std::string CannotParseInt(std::string_view path, std::string_view err) {
  return fmt::format("cannot parse '{}' as int: {}", path, err);
}
std::string Unconvertible(std::string_view path, std::string_view type, const Value& in) {
  return fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, type, yaml::KindName(in.kind()));
}
std::string NotSlice(std::string_view path) { return fmt::format("'{}' is not a slice", path); }
std::string CannotBeNull(std::string_view path) { return fmt::format("'{}' can not be null", path); }
std::string ExpectedMap(std::string_view path, const Value& in) {
  return fmt::format("'{}' expected a map, got '{}'", path, yaml::KindName(in.kind()));
}
std::string InvalidEntry(std::string_view path) { return fmt::format("filed {} invalid", path); }
std::string Base64Error(std::string_view path, std::string_view err) {
  return fmt::format("try decode '{}' by base64 error: {}", path, err);
}
std::string UnsupportedSquash(std::string_view field, std::string_view kind) {
  return fmt::format("{}: unsupported type for squash: {}", field, kind);
}
// The keys are taken by value and sorted, so the message does not depend on the order of the
// fields.
std::string UnsetFields(std::string_view path, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) joined += ", ";
    joined += keys[i];
  }
  return fmt::format("'{}' has unset fields: {}", path, joined);
}
std::string JoinMessages(const std::vector<std::string>& messages) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ',';
    out += messages[i];
  }
  return out;
}
std::string IndexPath(std::string_view path, size_t index) { return fmt::format("{}[{}]", path, index); }

std::string KeyPath(std::string_view path, const Value& key) {
  return fmt::format("{}[{}]", path, yaml::KeyText(key));
}

// At the root the path is empty and the key stands alone, without a leading dot.
std::string FieldPath(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

namespace {

constexpr std::string_view kSyntax = "invalid syntax";

// Setting bit 0x20 lowers ASCII letters. It changes some other characters too, but none of them
// into a letter, so comparing the result with a letter is exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "_" may stand only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The last thing seen: '^' the start, '0' a digit or base prefix, '_' an underscore, '!'
  // something else. "1_000" and "0x_1f" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number text with automatic base, no sign. Fails on syntax or when
// the value exceeds `max`.
bool ParseMagnitude(std::string_view s, uint64_t max, uint64_t& out, std::string_view& err) {
  std::string_view whole = s;
  if (s.empty()) {
    err = kSyntax;
    return false;
  }
  unsigned base = 10;
  // A leading zero alone means octal: "017" gives 15 and "08" is a syntax error. "0" leaves no
  // digits and gives 0. A bare "0x" is too short for a prefix, so it is read as octal and fails at
  // the x.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') base = 2, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'o') base = 8, s.remove_prefix(2);
    else if (s.size() >= 3 && Lower(s[1]) == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (Lower(c) >= 'a' && Lower(c) <= 'z') d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    else {
      err = kSyntax;
      return false;
    }
    if (d >= base) {
      err = kSyntax;
      return false;
    }
    // Tests n * base + d > max without computing it, so nothing wraps. With max 255, "256" arrives
    // with n = 25 and d = 6, and 25 > (255 - 6) / 10 = 24 refuses it. max must be at least base -
    // 1, or max - d would wrap.
    if (n > (max - d) / base) {
      err = kOutOfRange;
      return false;
    }
    n = n * base + d;
  }
  // Checked on the text with its prefix, because an underscore right after "0x" is allowed.
  if (underscores && !UnderscoreOK(whole)) {
    err = kSyntax;
    return false;
  }
  out = n;
  return true;
}

}  // namespace

bool ParseUnsigned(std::string_view text, int bits, uint64_t& out, std::string_view& err) {
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
  uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  return ParseMagnitude(text, max, out, err);
}

bool ParseSigned(std::string_view text, int bits, int64_t& out, std::string_view& err) {
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // For 8 bits the limit is 128: "-128" is accepted and "128" is out of range. bits must lie
  // between 1 and 64.
  uint64_t limit = uint64_t{1} << (bits - 1);  // magnitude of the most negative value
  uint64_t mag = 0;
  if (!ParseMagnitude(text, neg ? limit : limit - 1, mag, err)) return false;
  // Negating as unsigned also works for a magnitude of 2^63, which has no positive int64_t form.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

bool ParseFloat(std::string_view text, int bits, double& out, std::string_view& err) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  // Only a text that had underscores is checked, and in its original form, since s has already
  // lost them.
  if (s.size() != text.size() && !UnderscoreOK(text)) {
    err = kSyntax;
    return false;
  }
  bool neg = false;
  std::string_view body = s;
  // from_chars accepts no leading plus, so the sign is taken off here and applied at the end.
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string lower = ToLowerASCII(body);
  if (lower == "inf" || lower == "infinity") {
    out = neg ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (lower == "nan") {
    out = std::nan("");
    return true;
  }
  // Refuses a second sign, as in "--1", which from_chars would otherwise read as a minus.
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    err = kSyntax;
    return false;
  }
  const char* end = body.data() + body.size();
  std::from_chars_result r{};
  // Parsing as float applies the range and rounding of that type: "1e39" is out of range for 32
  // bits but fine for 64.
  if (bits == 32) {
    float f = 0;
    r = std::from_chars(body.data(), end, f);
    out = f;
  } else {
    r = std::from_chars(body.data(), end, out);
  }
  // Text left after the number is an error: "0x10" stops at the x, as from_chars reads decimal
  // here.
  if (r.ptr != end && r.ec == std::errc()) {
    err = kSyntax;
    return false;
  }
  if (r.ec == std::errc::result_out_of_range) {
    err = kOutOfRange;
    return false;
  }
  if (r.ec != std::errc()) {
    err = kSyntax;
    return false;
  }
  if (neg) out = -out;
  return true;
}

std::string FormatFloatE(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same value: 1.5
  // becomes "1.5E+00".
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

// Takes the standard alphabet with padding; empty text gives empty output. On failure, out may
// already hold the bytes of earlier quads.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& out, std::string& err) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  size_t i = 0;
  // Padded input comes in quads; the first byte that breaks the form is the one reported.
  while (i < text.size()) {
    int v[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      size_t at = i + j;
      // Text that ends inside a quad is reported at its length: "TWF" fails at byte 3.
      if (at >= text.size()) {
        err = fmt::format("bad base64 at byte {}", at);
        return false;
      }
      char c = text[at];
      // An '=' in the first two places of a quad falls through to the alphabet check and is
      // refused there.
      if (c == '=' && j >= 2) {
        if (j == 2 && (at + 1 >= text.size() || text[at + 1] != '=')) {
          err = fmt::format("bad base64 at byte {}", at);
          return false;
        }
        pad = 4 - j;
        // Padding must end the text; otherwise the byte after it is reported.
        if (at + pad != text.size()) {
          err = fmt::format("bad base64 at byte {}", at + pad);
          return false;
        }
        break;
      }
      v[j] = value(c);
      if (v[j] < 0) {
        err = fmt::format("bad base64 at byte {}", at);
        return false;
      }
    }
    uint32_t bits = 0;
    // The values fill 24 bits from the top. "TQ==" has pad 2 and the values 19 and 16, which give
    // 0x4D0000 and so the single byte 0x4D.
    for (size_t j = 0; j < 4 - pad; ++j) bits |= static_cast<uint32_t>(v[j]) << (18 - 6 * j);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(bits));
    i += 4;
  }
  return true;
}

}  // namespace detail

}  // namespace ferrox::common::structure
