#include "common/net/netip.hpp"

#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "common/net/socket_calls.hpp"

namespace ferrox::common::net {

namespace {

// Parse errors read `"text" is not an IP address: why (at "rest")` so that a configuration error
// points at the offending characters; without a reason the text is no address at all.
Error ParseAddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (msg.empty()) return Error::Format("{} is not an IP address", Quote(in));
  if (!at.empty()) return Error::Format("{} is not an IP address: {} (at {})", Quote(in), msg, Quote(at));
  return Error::Format("{} is not an IP address: {}", Quote(in), msg);
}

// Where a parse reports why a text is no address: the reason is written out only for a caller
// that reads it (Parse); TryParse only asks whether the text is one, and most texts it sees (host
// names) are not.
struct ParseFailure {
  // What a failing step returns: false, or no address.
  struct Failed {
    operator bool() const { return false; }  // NOLINT(google-explicit-constructor)
    // Lets one `return fail(...)` serve both kinds of step: it turns into false for a bool result
    // and into nullopt for an optional one.
    template <typename T>
    operator std::optional<T>() const {  // NOLINT(google-explicit-constructor)
      return std::nullopt;
    }
  };

  std::string_view in;
  Error* why;  // null: no text wanted
  Failed operator()(std::string_view msg, std::string_view at = {}) const {
    if (why != nullptr) *why = ParseAddrError(in, msg, at);
    return {};
  }
};

// Dotted-quad fields of in[off, end) into out[0..3]. Leading zeros are refused: "010" reads as
// octal in some resolvers and as decimal in others, so accepting it would make rules ambiguous.
bool ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* out, const ParseFailure& fail) {
  std::string_view s = in.substr(off, end - off);
  int val = 0;
  int pos = 0;
  int dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refused only at a second digit, so a lone "0" passes while "01" fails at its 1.
      if (dig_len == 1 && val == 0) return fail("an IPv4 field starts with 0");
      val = val * 10 + (c - '0');
      ++dig_len;
      // Tested after each digit, so val cannot grow past 2559 and never overflows.
      if (val > 255) return fail("an IPv4 field is above 255");
    } else if (c == '.') {
      // A dot at either end, or right after another, closes a field without digits; s[i - 1] is
      // read only once i is above 0.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return fail("an empty IPv4 field", s.substr(i));
      // pos counts the fields closed so far. A fourth dot would need a fifth field, and out has
      // room for four.
      if (pos == 3) return fail("more than four IPv4 fields");
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return fail("an unexpected character", s.substr(i));
    }
  }
  // Empty text ends here too, with pos 0. The last field has no dot after it, so it is stored
  // after the loop.
  if (pos < 3) return fail("fewer than four IPv4 fields");
  out[3] = static_cast<uint8_t>(val);
  return true;
}

std::optional<IPAddr> ParseIPv4(std::string_view in, const ParseFailure& fail) {
  std::array<uint8_t, 4> b{};
  if (!ParseIPv4Fields(in, 0, in.size(), b.data(), fail)) return std::nullopt;
  return IPAddr::V4(b);
}

// -1 marks the end of a group for ParseIPv6; what may follow the group is checked there.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads groups from left to right, i being the next byte to write, and notes where "::" stood. At
// the end of the text the bytes written after that place move to the end of the address and the
// gap is zeroed.
std::optional<IPAddr> ParseIPv6(std::string_view in, const ParseFailure& fail) {
  std::string_view s = in;
  std::string zone;
  // The zone is cut off at the first % before any group is read, so it may itself hold dots and
  // colons.
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (zone.empty()) return fail("an empty zone");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of "::"
  // A leading "::" is taken here because the loop wants a digit at the start of each group; ":1"
  // therefore fails there as an empty group.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPAddr::V6(ip, std::move(zone));
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      const int h = HexValue(s[off]);
      if (h < 0) break;
      acc = (acc << 4) + static_cast<uint32_t>(h);
      if (off > 3) return fail("an IPv6 group of more than four digits", s);
      if (acc > 0xFFFF) return fail("an IPv6 group is above ffff", s);
    }
    if (off == 0) return fail("an empty IPv6 group", s);

    // The digits just read were the first decimal field of an IPv4 tail, so acc is dropped and the
    // tail is read again from its start; s has not moved yet.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return fail("an embedded IPv4 address before the last two groups", s);
      }
      if (i + 4 > 16) {
        return fail("too many groups before the embedded IPv4 address", s);
      }
      size_t end = in.size();
      if (!zone.empty()) end -= zone.size() + 1;
      if (!ParseIPv4Fields(in, end - s.size(), end, ip.data() + i, fail)) return std::nullopt;
      s = {};
      i += 4;
      break;
    }

    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return fail("an unexpected character where a colon belongs", s);
    if (s.size() == 1) return fail("a colon at the end", s);
    s.remove_prefix(1);
    // s[0] exists because a lone final colon was refused above. In "1::2" the second colon sets
    // ellipsis to 2.
    if (s[0] == ':') {
      if (ellipsis >= 0) return fail("more than one ::", s);
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // The loop also stops at 16 bytes, which leaves a ninth group in s.
  if (!s.empty()) return fail("text after the address", s);
  if (i < 16) {
    if (ellipsis < 0) return fail("fewer than eight IPv6 groups");
    const int n = 16 - i;
    // Runs backwards because the two ranges can overlap. For "1::2", i is 4, ellipsis 2 and n 12:
    // bytes 2 and 3 move to 14 and 15, then bytes 2 to 13 are cleared.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return fail("a :: that stands for no group", s);
  }
  return IPAddr::V6(ip, std::move(zone));
}

// Dotted decimal, digit by digit: addresses are written several times per connection.
char* WriteV4(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (i > 0) *p++ = '.';
    if (v >= 100) {
      *p++ = static_cast<char>('0' + v / 100);
      // After a hundreds digit the tens digit is written even when it is 0: 105 leaves 5, which
      // gives "0" and "5".
      v %= 100;
      *p++ = static_cast<char>('0' + v / 10);
    } else if (v >= 10) {
      *p++ = static_cast<char>('0' + v / 10);
    }
    *p++ = static_cast<char>('0' + v % 10);
  }
  return p;
}

void AppendV4(std::string& out, const uint8_t* b) {
  char buf[15];
  out.append(buf, static_cast<size_t>(WriteV4(buf, b) - buf));
}

// A group in lower-case hex without leading zeros.
char* WriteHexGroup(char* p, unsigned g) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (g >> shift) & 0xf;
    // The digit at shift 0 is written whatever it is, so a zero group reads "0"; 0x0a00 reads
    // "a00".
    if (d != 0 || started || shift == 0) {
      *p++ = kHex[d];
      started = true;
    }
  }
  return p;
}

// RFC 5952: lower-case hex, the longest run of two or more zero groups (the first of equal runs)
// written as "::".
void AppendV6(std::string& out, const std::array<uint8_t, 16>& b) {
  auto group = [&](int i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
  int zero_start = -1;
  int zero_len = 0;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // A start inside an earlier run gives a shorter run, which the strict comparison rejects; it
    // also keeps the first of equal runs.
    if (j - i >= 2 && j - i > zero_len) {
      zero_start = i;
      zero_len = j - i;
    }
  }
  char buf[40];  // eight groups of four and seven colons at most
  char* p = buf;
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      *p++ = ':';
      *p++ = ':';
      // Jumps to the group after the run, which needs no colon of its own. For 2001:db8::1 the run
      // starts at 2 with length 5, so i becomes 7 and "1" follows.
      i += zero_len;
      if (i >= 8) break;
    } else if (i > 0) {
      *p++ = ':';
    }
    p = WriteHexGroup(p, group(i));
  }
  out.append(buf, static_cast<size_t>(p - buf));
}

constexpr std::array<uint8_t, 12> kV4InV6Prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

namespace detail {

static_assert(alignof(SharedTextBlock) >= 4, "the two low bits of a block pointer carry an address family");

// The block starts with one reference, owned by the caller and given back with Release.
const SharedTextBlock* NewSharedText(std::string text) {
  if (text.empty()) return nullptr;
  return new SharedTextBlock{{1}, std::move(text)};
}

void Release(const SharedTextBlock* b) {
  if (b == nullptr || b->refs.load(std::memory_order_relaxed) == 0) return;
  // Acquire-release ordering makes every other holder's use of the text happen before the delete
  // by the one that drops the last reference.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

// Gives Zone() and str() something to refer to when there is no block.
const std::string& EmptyText() {
  static const std::string empty;
  return empty;
}

}  // namespace detail

namespace {

// The network names endpoints carry; they never take an allocation.
const detail::SharedTextBlock* WellKnownText(std::string_view text) {
  static const detail::SharedTextBlock kNames[] = {
      {{0}, "tcp"}, {{0}, "udp"}, {{0}, "tcp4"}, {{0}, "tcp6"}, {{0}, "udp4"},
      {{0}, "udp6"}, {{0}, "unix"}, {{0}, "unixgram"}, {{0}, "pipe"}, {{0}, "ip"},
  };
  // Compared by content, so texts built separately with the same name share one block and compare
  // equal by pointer.
  for (const auto& name : kNames) {
    if (name.text == text) return &name;
  }
  return nullptr;
}

}  // namespace

SharedText::SharedText(std::string text) {
  // The lookup reads `text` through a view, so it must come before the move.
  block_ = WellKnownText(text);
  if (block_ == nullptr) block_ = detail::NewSharedText(std::move(text));
}

// Keeps the family bits, as a block pointer has its two low bits clear. An empty zone gives a null
// pointer, which removes the present one.
void IPAddr::SetZone(std::string zone) {
  detail::Release(ZoneBlock());
  zone_kind_ = reinterpret_cast<uintptr_t>(detail::NewSharedText(std::move(zone))) | (zone_kind_ & kKindMask);
}

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
  std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
  a.SetKind(Kind::kV4);
  return a;
}

// A mapped address given here stays IPv6 until Unmap is called on it.
IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr a;
  a.bytes_ = b;
  a.SetKind(Kind::kV6);
  if (!zone.empty()) a.SetZone(std::move(zone));
  return a;
}

IPAddr IPAddr::FromAsio(const boost::asio::ip::address& a) {
  if (a.is_v4()) return V4(a.to_v4().to_bytes());
  const auto v6 = a.to_v6();
  std::string zone;
  // Scope 0 means no zone. An index without an interface name is kept as decimal text, which
  // ToAsio can turn back into a number.
  if (const auto scope = v6.scope_id(); scope != 0) {
    zone = sys::InterfaceName(scope);
    if (zone.empty()) zone = std::to_string(scope);
  }
  return V6(v6.to_bytes(), std::move(zone));
}

namespace {

std::optional<IPAddr> ParseAny(std::string_view text, const ParseFailure& fail) {
  for (char c : text) {
    switch (c) {
      case '.':
        return ParseIPv4(text, fail);
      case ':':
        return ParseIPv6(text, fail);
      case '%':
        return fail("a zone without an address");
      default:
        break;
    }
  }
  // No separator at all, as in "localhost" or empty text: the error carries no reason.
  return fail({});
}

}  // namespace

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  Error why;
  if (auto ip = ParseAny(text, ParseFailure{text, &why})) return std::move(*ip);
  return why;
}

std::optional<IPAddr> IPAddr::TryParse(std::string_view text) { return ParseAny(text, ParseFailure{text, nullptr}); }

IPAddr IPAddr::FromSlice(const uint8_t* data, size_t len) {
  if (len == 4) return V4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return V6(b);
  }
  return {};
}

bool IPAddr::Is4In6() const {
  // The family is asked first because a plain IPv4 address holds the same prefix bytes.
  return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  // The result has no zone, even if the mapped address had one.
  return V4(As4Bytes());
}

IPAddr IPAddr::As6() const {
  if (!Is4()) return *this;
  // The bytes are already in mapped form, so only the family changes.
  return V6(bytes_);
}

IPAddr IPAddr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  IPAddr a = *this;
  a.SetZone(std::move(zone));
  return a;
}

// Takes the last four bytes whatever the family; they are an IPv4 address only for the IPv4 and
// mapped forms.
std::array<uint8_t, 4> IPAddr::As4Bytes() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

// The classification predicates look through the IPv4-mapped form, as the sockets layer reports
// IPv4 peers of dual-stack listeners that way.
bool IPAddr::IsLoopback() const {
  const IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6()) {
    static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes_ == kLoop;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (Is4()) return As4Bytes() == std::array<uint8_t, 4>{};
  if (Is6()) return bytes_ == std::array<uint8_t, 16>{} && ZoneBlock() == nullptr;
  return false;
}

bool IPAddr::IsPrivate() const {
  const IPAddr a = Unmap();
  if (a.Is4()) {
    const uint8_t* b = a.data();
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Clearing the lowest bit matches both fc and fd, that is fc00::/7.
  if (a.Is6()) return (a.bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsMulticast() const {
  const IPAddr a = Unmap();
  if (a.Is4()) return (a.bytes_[12] & 0xf0) == 0xe0;
  if (a.Is6()) return a.bytes_[0] == 0xff;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  const IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 169 && a.bytes_[13] == 254;
  // Only the top two bits of the second byte count (fe80::/10): febf matches, fec0 does not.
  if (a.Is6()) return a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
  return false;
}

// Private IPv4 and unique-local IPv6 addresses count as global unicast, as in the sockets API.
bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const IPAddr a = Unmap();
  if (a.Is4()) {
    const auto b = a.As4Bytes();
    if (b == std::array<uint8_t, 4>{} || b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
  } else if (a.bytes_ == std::array<uint8_t, 16>{}) {
    return false;
  }
  return !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

IPAddr IPAddr::Next() const {
  if (!IsValid()) return {};
  IPAddr a = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return {};
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return {};
  IPAddr a = *this;
  const int first = Is4() ? 12 : 0;
  for (int i = 15; i >= first; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return {};
}

std::string IPAddr::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

void IPAddr::AppendTo(std::string& out) const {
  switch (kind()) {
    case Kind::kInvalid:
      out += "invalid IP";
      return;
    case Kind::kV4:
      AppendV4(out, data());
      return;
    case Kind::kV6:
      if (Is4In6()) {
        out += "::ffff:";
        AppendV4(out, bytes_.data() + 12);
      } else {
        AppendV6(out, bytes_);
      }
      if (const std::string& zone = Zone(); !zone.empty()) {
        out += '%';
        out += zone;
      }
      return;
  }
}

boost::asio::ip::address IPAddr::ToAsio() const {
  if (Is4()) return boost::asio::ip::address_v4(As4Bytes());
  if (!Is6()) return {};
  unsigned long scope = 0;
  if (const std::string& zone = Zone(); !zone.empty()) {
    // An interface name wins over a number. The number must take up the whole zone, so "12ab" is
    // not read as 12; a zone that is neither leaves scope 0.
    scope = sys::InterfaceIndex(zone);
    if (scope == 0) {
      unsigned long v = 0;
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
      if (ec == std::errc() && p == zone.data() + zone.size()) scope = v;
    }
  }
  return boost::asio::ip::address_v6(bytes_, static_cast<boost::asio::ip::scope_id_type>(scope));
}

// Invalid before IPv4 before IPv6, then by bytes, then by zone.
std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  // The lengths 0, 32 and 128 put the families in order.
  if (auto c = a.BitLen() <=> b.BitLen(); c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.Zone().compare(b.Zone()) <=> 0;
}

}  // namespace ferrox::common::net

size_t std::hash<ferrox::common::net::IPAddr>::operator()(const ferrox::common::net::IPAddr& a) const noexcept {
  // FNV-1a over the bytes, the family and the zone.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  for (uint8_t b : a.As16Bytes()) mix(b);
  mix(static_cast<uint8_t>(a.BitLen()));
  for (char c : a.Zone()) mix(static_cast<uint8_t>(c));
  return static_cast<size_t>(h);
}
