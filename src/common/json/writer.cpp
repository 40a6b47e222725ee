#include "common/json/writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.hpp"

namespace ferrox::common::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Shortest round-trip digits; plain notation inside [1e-6, 1e21), else exponent notation with
// negative exponents of one digit unpadded ("1e-7", as browsers print it). The plain form places
// the shortest digits itself: fixed notation would print every digit of the binary value
// (12345678901234567168 for what reads back from 12345678901234567000).
template <typename F>
void AppendFloat(std::string& out, F v) {
  char buf[64];
  const F abs = std::fabs(v);
  const bool plain = abs == 0 || (abs >= F(1e-6) && abs < F(1e21));
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  if (!plain) {
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
    out.append(text);
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (digits == "0") {
    out += '0';
    return;
  }
  // The value is 0.digits × 10^(exp+1): the point goes after exp+1 digits.
  if (exp >= 0) {
    const auto whole = static_cast<size_t>(exp) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits, 0, whole);
      out += '.';
      out.append(digits, whole);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is zero. Bits above the lowest one may be set wrongly
// (a borrow runs on), but the lowest set bit is always exact, which is all the scan uses.
constexpr uint64_t ZeroBytes(uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The high bit of each byte that cannot be copied as it is (lowest set bit exact): controls,
// `"` `\` `<` `>` `&`, and every byte of a multi-byte or invalid sequence.
constexpr uint64_t SpecialBytes(uint64_t w) {
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return control | (w & kHighs) | ZeroBytes(w ^ (kOnes * '"')) | ZeroBytes(w ^ (kOnes * '\\')) |
         ZeroBytes(w ^ (kOnes * '<')) | ZeroBytes(w ^ (kOnes * '>')) | ZeroBytes(w ^ (kOnes * '&'));
}

// The index of the byte a SpecialBytes mask marks first in memory order.
size_t FirstMarked(uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(mask)) / 8;
  }
}

// Whether a byte cannot be copied as it is, byte by byte (for the last few of a string).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    t[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return t;
}();

// The first byte at or after `i` that cannot be copied as it is, or s.size(). Eight bytes at a
// time; the last few as one word too, zero-filled above them (on a little-endian machine a borrow
// runs only towards the fill, so the bytes below keep their exact marks), else one by one.
size_t NextSpecial(std::string_view s, size_t i) {
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (const uint64_t m = SpecialBytes(w)) return i + FirstMarked(m);
  }
  if (i == n) return n;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t w = 0;
    std::memcpy(&w, s.data() + i, n - i);
    const uint64_t m = SpecialBytes(w) & ((uint64_t{1} << (8 * (n - i))) - 1);
    return m != 0 ? i + FirstMarked(m) : n;
  }
  for (; i < n; ++i) {
    if (kSpecial[static_cast<unsigned char>(s[i])]) return i;
  }
  return n;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while ((i = NextSpecial(s, i)) < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendUnicodeEscape(out, b); break;  // other controls and < > &
      }
      start = ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s.substr(i));
    if (r.size == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them for JSONP-style embedding.
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendUnicodeEscape(out, static_cast<unsigned>(r.rune));
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

void AppendBase64(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  ++depth_;
  has_element_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  --depth_;
  has_element_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  ++depth_;
  has_element_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  --depth_;
  has_element_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  const fmt::format_int text(v);
  out_.append(text.data(), text.size());
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  const fmt::format_int text(v);
  out_.append(text.data(), text.size());
  return *this;
}

Writer& Writer::Double(double v) {
  if (!std::isfinite(v)) {
    if (!err_) err_ = Error::Format("JSON has no number {}", std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf");
    return Null();
  }
  BeforeValue();
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Float(float v) {
  if (!std::isfinite(v)) return Double(v);
  BeforeValue();
  AppendFloat(out_, v);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
  return *this;
}

Writer& Writer::Bytes(std::span<const std::byte> data) {
  return Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Writer& Writer::Bytes(std::span<const uint8_t> data) {
  BeforeValue();
  out_ += '"';
  AppendBase64(out_, data);
  out_ += '"';
  return *this;
}

Writer& Writer::Time(const ferrox::Time& t) {
  // The text is digits and "-:.TZ+": nothing in it needs escaping.
  BeforeValue();
  out_ += '"';
  t.Append3339Nano(out_);
  out_ += '"';
  return *this;
}

}  // namespace ferrox::common::json
