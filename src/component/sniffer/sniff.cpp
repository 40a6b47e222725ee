/*
 * Finds a host name by walking the bytes in place, checking lengths before reading and copying out
 * only the result. SniffHTTP first checks the method and then scans header lines; SniffTLS strips
 * the record header and leaves the rest to ReadClientHello, which QUIC reassembly calls directly.
 * ErrNoClue, alone or wrapped with a needed length, stands for input too short to judge, while the
 * other errors reject what was read. Nothing is kept between calls, so a caller with more data
 * starts again from the first byte.
 */
#include "component/sniffer/sniff.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/text.hpp"
#include "common/net/netip.hpp"

namespace ferrox::component::sniffer {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};

// `data` must be at least as long as `lower`, which must already be in lower case; neither is
// checked here.
bool EqualFoldPrefix(std::string_view data, std::string_view lower) {
  for (size_t i = 0; i < lower.size(); ++i) {
    if (ToLowerASCII(data[i]) != lower[i]) return false;
  }
  return true;
}

bool IsIP(std::string_view s) { return common::net::IPAddr::TryParse(s).has_value(); }

Result<std::string> ParseHost(std::string_view value) {
  // A bracketed IPv6 literal such as [::1] is tested without its brackets.
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' && IsIP(value.substr(1, value.size() - 2))) {
    return ErrHostIsIP();
  }
  if (IsIP(value)) return ErrHostIsIP();
  return std::string(value);
}

// Big-endian, as TLS writes its lengths: 01 bb gives 443. The caller makes sure that at + 1 is in
// range.
uint16_t U16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

}  // namespace

const Error& ErrNoClue() {
  static const Error e = Error::Sentinel("not enough information for making a decision");
  return e;
}
const Error& ErrNoMethod() {
  static const Error e = Error::Sentinel("not an HTTP method");
  return e;
}
const Error& ErrHostIsIP() {
  static const Error e = Error::Sentinel("host is ip");
  return e;
}
const Error& ErrNotTLS() {
  static const Error e = Error::Sentinel("not TLS header");
  return e;
}
const Error& ErrNotClientHello() {
  static const Error e = Error::Sentinel("not client hello");
  return e;
}

Error ErrNeedAtLeastData(size_t length) {
  return Error::WrapText(fmt::format("{}, need at least length: {}", ErrNoClue().Message(), length), ErrNoClue())
      .WithPayload(NeedAtLeastData{length});
}

Error BeginWithHTTPMethod(std::span<const uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  for (std::string_view m : kMethods) {
    // Methods are tried in table order, so "hello" fails the first four and then gives ErrNoClue,
    // being shorter than "delete". ErrNoMethod needs at least seven bytes, the longest method's
    // length.
    if (text.size() < m.size()) return ErrNoClue();
    if (EqualFoldPrefix(text, m)) return {};
  }
  return ErrNoMethod();
}

Result<std::string> SniffHTTP(std::span<const uint8_t> data) {
  if (Error e = BeginWithHTTPMethod(data)) return e;
  std::string_view rest(reinterpret_cast<const char*>(data.data()), data.size());
  bool first = true;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The first line is the request line, not a header.
    if (!first) {
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view name = line.substr(0, colon);
        // The size test makes the prefix comparison a whole-name match and keeps it within bounds.
        if (name.size() == 4 && EqualFoldPrefix(name, "host")) {
          const std::string value = ToLowerASCII(TrimSpace(line.substr(colon + 1)));
          auto split = common::net::SplitHostPort(value);
          if (split) {
            if (IsIP(split->host)) return ErrHostIsIP();
            return std::string(split->host);
          }
          // A value without a port is recognised by the error's text, so rewording that message in
          // SplitHostPort would make plain host names fail here.
          if (split.error().Message().find("missing port") != std::string::npos) return ParseHost(value);
          return split.error();
        }
      }
    }
    first = false;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ErrNoClue();
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  if (data.size() < 5) return ErrNoClue();
  if (data[0] != 22 || data[1] != 3) return ErrNotTLS();
  // The record header is 5 bytes with the body length in the last two: 02 00 gives 5 + 512 = 517,
  // the total asked for when fewer bytes are present.
  const size_t length = 5 + size_t{U16(data, 3)};
  if (data.size() < length) return ErrNeedAtLeastData(length);
  return ReadClientHello(data.subspan(5, length - 5));
}

Result<std::string> ReadClientHello(std::span<const uint8_t> d) {
  if (d.size() < 42) return ErrNoClue();
  // The session ID length follows the 4-byte handshake header, 2-byte version and 32-byte random.
  // With a 32-byte ID the cipher suites start at 39 + 32 = 71.
  const size_t session_id = d[38];
  if (session_id > 32 || d.size() < 39 + session_id) return ErrNoClue();
  d = d.subspan(39 + session_id);
  if (d.size() < 2) return ErrNoClue();
  const size_t suites = U16(d, 0);
  d = d.subspan(2);
  // Each suite takes two bytes, so an odd length is malformed.
  if (suites % 2 == 1 || d.size() < suites) return ErrNotClientHello();
  d = d.subspan(suites);
  if (d.empty()) return ErrNoClue();
  const size_t compression = d[0];
  d = d.subspan(1);
  if (d.size() < compression) return ErrNoClue();
  d = d.subspan(compression);
  if (d.size() < 2) return ErrNotClientHello();
  // The extensions must end exactly where the span does; bytes left over fail.
  if (U16(d, 0) != d.size() - 2) return ErrNotClientHello();
  d = d.subspan(2);
  while (!d.empty()) {
    if (d.size() < 4) return ErrNotClientHello();
    const uint16_t type = U16(d, 0);
    const size_t length = U16(d, 2);
    d = d.subspan(4);
    if (d.size() < length) return ErrNotClientHello();
    std::span<const uint8_t> ext = d.first(length);
    d = d.subspan(length);
    if (type != 0) continue;
    // The name list has its own length: "example.com" takes 3 + 11 = 14 bytes, so the extension's
    // length must be 16.
    if (length < 2 || size_t{U16(ext, 0)} + 2 != length) return ErrNotClientHello();
    for (std::span<const uint8_t> names = ext.subspan(2); !names.empty();) {
      if (names.size() < 3) return ErrNotClientHello();
      const uint8_t name_type = names[0];
      const size_t name_length = U16(names, 1);
      names = names.subspan(3);
      if (names.size() < name_length) return ErrNotClientHello();
      std::string_view name(reinterpret_cast<const char*>(names.data()), name_length);
      names = names.subspan(name_length);
      if (name_type != 0) continue;
      if (name.ends_with('.')) return ErrNotClientHello();
      return std::string(name);
    }
  }
  // The extensions were well formed but held no host name.
  return ErrNotTLS();
}

}  // namespace ferrox::component::sniffer
