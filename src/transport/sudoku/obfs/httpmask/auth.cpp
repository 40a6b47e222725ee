/*
 * Makes and checks the time-stamped tokens of tunnel requests, carries early payloads as base64url
 * text in a query or a response body, and picks the way a dialed connection is finished. Token and
 * VerifyValue both go through Sign, so a token passes only when both ends give it the same mode,
 * method and path. AuthorizeResponseBody writes the text that ParseAuthorizeResponse takes apart.
 */
#include "transport/sudoku/obfs/httpmask/auth.hpp"

#include <openssl/crypto.h>

#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "transport/sudoku/session_keys.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace {

using common::convert::Base64Alphabet;

// Any fixed 24 bytes both ends share.
constexpr std::string_view kAuthLabel = "sudoku-httpmask-auth-v1:";
// The label is hashed in front of the key, so ends with different labels reject each other's
// tokens.
static_assert(kAuthLabel.size() == 24);

std::span<const uint8_t> U8(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Covers the base64url alphabet without padding, so a token scan stops at the line feed before
// "ed=".
bool TokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string Base64URL(std::span<const uint8_t> b) {
  return common::convert::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                       Base64Alphabet::kRawURL);
}

std::optional<TunnelAuth> TunnelAuth::New(std::string_view key, std::chrono::seconds skew) {
  key = TrimSpace(key);
  if (key.empty()) return std::nullopt;
  TunnelAuth a;
  std::string material(kAuthLabel);
  material += key;
  a.key_ = Sha256(U8(material));
  // A zero skew, which is the default argument, or a negative one becomes 60 seconds.
  a.skew_seconds_ = skew.count() > 0 ? skew.count() : 60;
  return a;
}

// The method is trimmed and upper-cased and a blank one counts as GET, so "get" and "" sign alike;
// the path is trimmed, while the mode is taken exactly as given.
std::array<uint8_t, 16> TunnelAuth::Sign(std::string_view mode, std::string_view method, std::string_view path,
                                         int64_t unix_seconds) const {
  std::string m = ToUpperASCII(TrimSpace(method));
  if (m.empty()) m = "GET";
  // The NUL after each field keeps the boundaries in the MAC: mode "ab" with method "C" signs
  // differently from "a" with "BC".
  std::string text(mode);
  text += '\0';
  text += m;
  text += '\0';
  text += TrimSpace(path);
  text += '\0';
  for (int i = 7; i >= 0; --i) text += static_cast<char>(static_cast<uint64_t>(unix_seconds) >> (8 * i));
  const auto mac = Hmac(key_, U8(text));
  std::array<uint8_t, 16> out{};
  std::copy_n(mac.begin(), 16, out.begin());
  return out;
}

std::string TunnelAuth::Token(std::string_view mode, std::string_view method, std::string_view path,
                              int64_t unix_seconds) const {
  std::array<uint8_t, 24> raw{};
  // The first byte takes the top eight bits (shift 56) and the last the lowest (shift 0), so time
  // 258 ends in the bytes 1, 2.
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(static_cast<uint64_t>(unix_seconds) >> (56 - 8 * i));
  const auto mac = Sign(mode, method, path, unix_seconds);
  std::copy(mac.begin(), mac.end(), raw.begin() + 8);
  return Base64URL(raw);
}

bool TunnelAuth::VerifyValue(std::string_view value, std::string_view mode, std::string_view method,
                             std::string_view path, int64_t now_unix_seconds) const {
  value = TrimSpace(value);
  if (value.empty()) return false;
  // The trim has already cut a lone "Bearer " to six characters, which go on to the decoder and
  // cannot yield 24 bytes.
  if (value.size() > 7 && EqualFoldASCII(value.substr(0, 7), "Bearer ")) {
    value = TrimSpace(value.substr(7));
    if (value.empty()) return false;
  }
  auto raw = common::convert::Base64Decode(value, Base64Alphabet::kRawURL);
  // The length check must come before the loop and the compare, which index all 24 bytes.
  if (!raw || raw->size() != 24) return false;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = u << 8 | static_cast<uint8_t>((*raw)[i]);
  const auto signed_at = static_cast<int64_t>(u);
  // Wide enough for any pair of 64-bit times.
  const __int128 diff = static_cast<__int128>(now_unix_seconds) - signed_at;
  // The limit is inclusive and works both ways: with a skew of 60, a token signed 60 seconds ago
  // or ahead passes and one 61 seconds off fails.
  if ((diff < 0 ? -diff : diff) > skew_seconds_) return false;
  // Signs the time taken from the token, not the current one, so changed time bytes no longer fit
  // the MAC.
  const auto mac = Sign(mode, method, path, signed_at);
  // The compare takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(mac.data(), raw->data() + 8, 16) == 0;
}

Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload) {
  if (payload.empty()) return std::string(url);
  auto u = TRY(common::url::Parse(url));
  auto q = u.Query();
  // Add appends to existing values, so an "ed" already in the URL has to go first.
  q.Del("ed");
  q.Add("ed", Base64URL(payload));
  u.raw_query = q.Encode();
  return u.String();
}

Result<std::vector<uint8_t>> ParseEarlyDataQuery(const common::url::URL& url) {
  const std::string ed(TrimSpace(url.Query().Get("ed")));
  // A missing payload is a success with no bytes; text that does not decode is an error.
  if (ed.empty()) return std::vector<uint8_t>{};
  auto raw = TRY(common::convert::Base64Decode(ed, Base64Alphabet::kRawURL));
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

std::string AuthorizeResponseBody(std::string_view token, std::span<const uint8_t> early_payload) {
  std::string body = "token=" + std::string(token);
  if (!early_payload.empty()) body += "\ned=" + Base64URL(early_payload);
  return body;
}

std::string FindAuthorizeField(std::string_view body, std::string_view prefix) {
  for (std::string_view line : Split(TrimSpace(body), "\n")) {
    line = TrimSpace(line);
    if (line.starts_with(prefix)) return std::string(TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body) {
  body = TrimSpace(body);
  // "token=" may stand anywhere in the body, whereas "ed=" below counts only at the start of a
  // line.
  const size_t at = body.find("token=");
  if (at == std::string_view::npos) return Error::New("missing token");
  std::string_view rest = body.substr(at + 6);
  size_t n = 0;
  while (n < rest.size() && TokenChar(rest[n])) ++n;
  if (n == 0) return Error::New("empty token");
  AuthorizeResponse r;
  r.token = std::string(rest.substr(0, n));
  if (const std::string ed = FindAuthorizeField(body, "ed="); !ed.empty()) {
    auto raw = common::convert::Base64Decode(ed, Base64Alphabet::kRawURL);
    if (!raw) return Error::Wrap("decode early authorize payload failed", raw.error());
    r.early_payload.assign(raw->begin(), raw->end());
  }
  return r;
}

// Looks at the outermost object only, so a keyed connection inside another wrapper yields none.
std::optional<std::string> EarlyHandshakeUserHash(const common::net::ConnPtr& conn) {
  if (auto* early = dynamic_cast<const EarlyHandshakeConn*>(conn.get())) return early->UserHash();
  return std::nullopt;
}

Task<Result<common::net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(common::net::ConnPtr conn,
                                                                const ClientEarlyHandshake* early,
                                                                const ConnUpgrade& upgrade) {
  // An error from wrap_conn ends the dial; the upgrade is not tried as a second chance.
  if (early != nullptr && early->wrap_conn && (!early->ready || early->ready())) {
    CO_TRY(common::net::ConnPtr keyed, early->wrap_conn(conn));
    // A hook may return a null connection to mean "keep the one you have", which is why conn was
    // passed as a copy.
    co_return keyed ? keyed : conn;
  }
  if (!upgrade) co_return conn;
  CO_TRY(common::net::ConnPtr upgraded, co_await upgrade(conn));
  co_return upgraded ? upgraded : conn;
}

}  // namespace ferrox::transport::sudoku::obfs::httpmask
