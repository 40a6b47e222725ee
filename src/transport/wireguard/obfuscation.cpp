/*
 * Holds the settings that change how the tunnel's datagrams look, and applies them in both
 * directions. Set takes one key and value at a time and checks that value alone; Validate then
 * checks the settings against each other, so it belongs after the last Set. For sending, DrawType
 * picks a message's type word and Preamble builds the datagrams that go out ahead of an
 * initiation, rendering the programs that TagProgram::Parse produced. For receiving, Classify
 * finds a message's kind from its length and type word and strips the prefix.
 */
#include "transport/wireguard/obfuscation.hpp"

#include <sodium.h>

#include <charconv>

#include "transport/wireguard/noise.hpp"

namespace ferrox::transport::wireguard {

namespace {

// The whole text has to be one number that fits T: "12x", "+5", " 5" and an empty string all give
// nullopt, as does 4294967296 for uint32_t.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

uint32_t Uniform(uint32_t lo, uint32_t hi) {
  if (lo >= hi) return lo;
  // Computed in 64 bits because the full range 0 to 0xffffffff holds 2^32 values, which a uint32_t
  // cannot express; that case takes a plain random word instead. For 5 to 7 the span is 3, and the
  // draw adds 0, 1 or 2 to 5.
  const uint64_t span = uint64_t(hi) - lo + 1;
  if (span > 0xffffffffULL) return randombytes_random();
  return lo + randombytes_uniform(uint32_t(span));
}

// A single number stands for a range of one value, so "7" gives 7 to 7. "5-" and "9-5" are errors.
Result<TypeRange> ParseRange(std::string_view v) {
  const size_t dash = v.find('-');
  auto lo = ParseDecimal<uint32_t>(v.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : ParseDecimal<uint32_t>(v.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return Error::Format("invalid type range {}", v);
  return TypeRange{*lo, *hi};
}

// Render draws an index below 52, the length of this string; change both together.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

}  // namespace

// Text outside the angle brackets is skipped, so "ab<r 4>cd<t>" yields two tags and text without a
// tag yields an empty program. One bad tag fails the whole parse.
Result<TagProgram> TagProgram::Parse(std::string_view text) {
  TagProgram p;
  size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    const size_t end = text.find('>', pos);
    if (end == std::string_view::npos) return Error::Format("unterminated tag in {}", text);
    std::string_view body = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    const size_t sp = body.find_first_of(" \t");
    const std::string_view name = body.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view{} : body.substr(sp + 1);
    while (!arg.empty() && (arg.front() == ' ' || arg.front() == '\t')) arg.remove_prefix(1);
    Tag tag{};
    if (name == "b") {
      if (arg.starts_with("0x") || arg.starts_with("0X")) arg.remove_prefix(2);
      std::string hex(arg);
      // An odd number of digits gets a leading zero: "0xabc" becomes the bytes 0a bc.
      if (hex.size() % 2) hex.insert(hex.begin(), '0');
      tag.op = Op::kBytes;
      tag.bytes.resize(hex.size() / 2);
      size_t n = 0;
      // Empty input is refused, and a character that is not a hex digit shows up as an error or as
      // fewer bytes than expected.
      if (hex.empty() || sodium_hex2bin(reinterpret_cast<unsigned char*>(tag.bytes.data()), tag.bytes.size(),
                                        hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
          n != tag.bytes.size()) {
        return Error::Format("invalid hex in tag <{}>", body);
      }
    } else if (name == "r" || name == "rc" || name == "rd" || name == "wt") {
      auto n = ParseDecimal<uint32_t>(arg);
      if (!n || (name == "wt" ? *n > 5000 : *n > 65535)) return Error::Format("invalid count in tag <{}>", body);
      tag.op = name == "r" ? Op::kRandom : name == "rc" ? Op::kLetters : name == "rd" ? Op::kDigits : Op::kWait;
      tag.count = *n;
    } else if ((name == "t" || name == "c") && arg.empty()) {
      // These two take no argument; "<t 5>" ends up as an unknown tag.
      tag.op = name == "t" ? Op::kTime : Op::kCounter;
    } else {
      return Error::Format("unknown tag <{}>", body);
    }
    p.tags.push_back(std::move(tag));
  }
  return p;
}

std::vector<uint8_t> TagProgram::Render(Time now, uint64_t counter) const {
  std::vector<uint8_t> out;
  for (const Tag& t : tags) {
    const size_t at = out.size();
    switch (t.op) {
      case Op::kBytes:
        out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        break;
      case Op::kRandom:
        if (t.count == 0) break;
        out.resize(at + t.count);
        randombytes_buf(out.data() + at, t.count);
        break;
      case Op::kLetters:
        for (uint32_t k = 0; k < t.count; ++k) out.push_back(uint8_t(kLetters[randombytes_uniform(52)]));
        break;
      case Op::kDigits:
        for (uint32_t k = 0; k < t.count; ++k) out.push_back(uint8_t('0' + randombytes_uniform(10)));
        break;
      case Op::kTime: {
        // Only the low 32 bits of the Unix time are written, high byte first.
        const uint32_t secs = uint32_t(now.Unix());
        for (int k = 3; k >= 0; --k) out.push_back(uint8_t(secs >> (8 * k)));
        break;
      }
      case Op::kCounter:
        // Eight bytes, high byte first: counter 258 ends in 01 02 after six zeros.
        for (int k = 7; k >= 0; --k) out.push_back(uint8_t(counter >> (8 * k)));
        break;
      case Op::kWait:
        break;
    }
  }
  return out;
}

// Has three outcomes: true when the setting was stored, false when the key is not one of those
// handled here, and an error when the value is bad. Values are parsed before they are assigned, so
// an error leaves the earlier setting in place.
Result<bool> Obfuscation::Set(std::string_view key, std::string_view value) {
  auto number = [&](uint32_t& out) -> Result<bool> {
    auto v = ParseDecimal<uint32_t>(value);
    if (!v) return Error::Format("invalid {} value {}", key, value);
    out = *v;
    return true;
  };
  if (key == "jc") return number(jc);
  if (key == "jmin") return number(jmin);
  if (key == "jmax") return number(jmax);
  if (key.size() == 2 && (key[0] == 's' || key[0] == 'h') && key[1] >= '1' && key[1] <= '4') {
    // Digits 1 to 4 become indexes 0 to 3, the order in which MessageKind values index `h` and
    // Validate lists the message sizes.
    const size_t idx = size_t(key[1] - '1');
    if (key[0] == 's') return number(s[idx]);
    auto r = ParseRange(value);
    if (!r) return r.error();
    h[idx] = *r;
    return true;
  }
  if (key.size() == 2 && (key[0] == 'i' || key[0] == 'j') && key[1] >= '1' && key[1] <= (key[0] == 'i' ? '5' : '3')) {
    auto prog = TagProgram::Parse(value);
    if (!prog) return Error::Wrap(fmt::format("invalid {}", key), prog.error());
    (key[0] == 'i' ? i[size_t(key[1] - '1')] : j[size_t(key[1] - '1')]) = std::move(*prog);
    return true;
  }
  if (key == "itime") {
    // Parsed as signed, so "-1" gets through the parser and is turned down by the range check.
    auto v = ParseDecimal<int64_t>(value);
    if (!v || *v < 0) return Error::Format("invalid itime value {}", value);
    itime = *v;
    return true;
  }
  return false;
}

Error Obfuscation::Validate() const {
  if (jmin > jmax) return Error::New("jmin is greater than jmax");
  if (jmax > 65000) return Error::New("jmax does not fit a datagram");
  constexpr std::array<size_t, 4> sizes{kInitiationSize, kResponseSize, kCookieReplySize, kTransportMinSize};
  for (size_t k = 0; k < 4; ++k) {
    // With an initiation of 148 bytes, the largest s1 that passes is 65386.
    if (s[k] + sizes[k] >= 65535) return Error::Format("s{} does not fit a datagram", k + 1);
    for (size_t m = k + 1; m < 4; ++m) {
      // Both ends of a range belong to it, so 5-9 and 9-12 overlap while 5-9 and 10-12 do not.
      // Keeping the ranges apart means that a type word fits at most one kind.
      if (h[k].lo <= h[m].hi && h[m].lo <= h[k].hi) return Error::Format("h{} overlaps h{}", k + 1, m + 1);
    }
  }
  return {};
}

uint32_t Obfuscation::DrawType(MessageKind k) const {
  const TypeRange& r = h[static_cast<size_t>(k)];
  return Uniform(r.lo, r.hi);
}

// The returned span points into `d` after the prefix, so `d` must outlive it, and work done in
// place on the message changes the datagram's own buffer.
std::optional<Obfuscation::Classified> Obfuscation::Classify(std::span<uint8_t> d) const {
  if (d.size() < kTransportMinSize) return std::nullopt;
  auto at = [&](MessageKind k, size_t size, bool exact) -> std::optional<Classified> {
    const size_t p = Prefix(k);
    // The length test has to come first, as it keeps the four-byte read of the type word inside
    // the datagram.
    if (exact ? d.size() != p + size : d.size() < p + size) return std::nullopt;
    if (!h[static_cast<size_t>(k)].Contains(LoadLE32(d.data() + p))) return std::nullopt;
    return Classified{k, d.subspan(p)};
  };
  // The three fixed-size kinds must match in length exactly: with a prefix of 20, an initiation is
  // 168 bytes. Transport messages vary in length and have only a minimum, so they are tried last.
  if (auto c = at(MessageKind::kInitiation, kInitiationSize, true)) return c;
  if (auto c = at(MessageKind::kResponse, kResponseSize, true)) return c;
  if (auto c = at(MessageKind::kCookieReply, kCookieReplySize, true)) return c;
  if (auto c = at(MessageKind::kTransport, kTransportMinSize, false)) return c;
  // Older senders sent keepalives without the transport prefix.
  if (d.size() == kTransportMinSize && h[3].Contains(LoadLE32(d.data()))) return Classified{MessageKind::kTransport, d};
  return std::nullopt;
}

bool Obfuscation::HasISet() const {
  for (const auto& p : i)
    if (!p.Empty()) return true;
  return false;
}

// The programs of one set come first, in order, and then `jc` random datagrams whichever set was
// chosen. With jc 3, jmin 40 and jmax 70 that adds three, each with its own length from 40 to 70.
// Every program rendered in one call sees the same time and counter.
std::vector<std::vector<uint8_t>> Obfuscation::Preamble(Time now, bool with_i, uint64_t counter) const {
  std::vector<std::vector<uint8_t>> out;
  if (with_i) {
    for (const auto& p : i)
      if (!p.Empty()) out.push_back(p.Render(now, counter));
  } else {
    for (const auto& p : j)
      if (!p.Empty()) out.push_back(p.Render(now, counter));
  }
  // Without a size range there is no junk to send: empty datagrams would only stand out.
  for (uint32_t k = 0; jmax > 0 && k < jc; ++k) {
    std::vector<uint8_t> junk(Uniform(jmin, jmax));
    randombytes_buf(junk.data(), junk.size());
    out.push_back(std::move(junk));
  }
  return out;
}

}  // namespace ferrox::transport::wireguard
