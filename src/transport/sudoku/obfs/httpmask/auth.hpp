// What the HTTP tunnel's two ends agree on besides the bytes: every tunnel request carries a
// short-lived token signed with a key derived from the shared key (in the Authorization header and
// in the "auth" query parameter), and the opening round trip can carry the Sudoku key exchange:
// the request's payload in the "ed" query parameter, the answer's in the authorize body's "ed="
// line beside the session token.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/url/url.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

class TunnelAuth {
 public:
  // None for a blank key: then no request is signed and every check passes.
  static std::optional<TunnelAuth> New(std::string_view key, std::chrono::seconds skew = {});

  // 8 bytes of signing time (Unix seconds, big-endian) and 16 of MAC, base64url without padding.
  std::string Token(std::string_view mode, std::string_view method, std::string_view path, int64_t unix_seconds) const;
  // `value` is a token, bare or after "Bearer " in any letter case, signed for this mode, method and
  // path within the skew of `now_unix_seconds`.
  bool VerifyValue(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
                   int64_t now_unix_seconds) const;
  // The first 16 bytes of the MAC over the signed text.
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t unix_seconds) const;

 private:
  std::array<uint8_t, 32> key_{};
  int64_t skew_seconds_ = 60;
};

// Base64url without padding, the form every payload of the tunnel's texts takes.
std::string Base64URL(std::span<const uint8_t> bytes);

// `url` with "ed" set to the payload (query written back sorted by name); unchanged for an empty
// payload.
Result<std::string> SetEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
// The "ed" payload of a request's URL; empty when absent or blank.
Result<std::vector<uint8_t>> ParseEarlyDataQuery(const common::url::URL& url);

struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> early_payload;
};
// The body the server answers the opening request with.
std::string AuthorizeResponseBody(std::string_view token, std::span<const uint8_t> early_payload);
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);
// The rest of the first line of `body` that starts with `prefix`, trimmed; empty when none does.
std::string FindAuthorizeField(std::string_view body, std::string_view prefix);

// ---- early handshake hooks: the key exchange above the tunnel plugs in here ----

using ConnWrap = std::function<Result<common::net::ConnPtr>(common::net::ConnPtr)>;
using ConnUpgrade = std::function<Task<Result<common::net::ConnPtr>>(common::net::ConnPtr)>;

// The client's side, for one dial.
struct ClientEarlyHandshake {
  std::vector<uint8_t> request_payload;  // sent with the opening request; empty: none
  // Takes the server's answer payload; an error fails the dial.
  std::function<Task<Error>(std::vector<uint8_t>)> handle_response;
  std::function<bool()> ready;  // absent: ready
  ConnWrap wrap_conn;           // keys the tunnel connection; absent: no early route
};

struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> response_payload;
  ConnWrap wrap_conn;  // may be absent
  std::string user_hash;
};

// The server's side: turns an opening request's payload into the answer and the keying.
struct TunnelServerEarlyHandshake {
  std::function<Task<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t>)> prepare;
};

// A tunnel connection already keyed by an early handshake; it answers with the client's user hash.
class EarlyHandshakeConn final : public common::net::WrapperConn {
 public:
  EarlyHandshakeConn(common::net::ConnPtr keyed, std::string user_hash)
      : WrapperConn(std::move(keyed)), user_hash_(std::move(user_hash)) {}
  const std::string& UserHash() const { return user_hash_; }

 private:
  std::string user_hash_;
};

// The user hash of a connection keyed by an early handshake; none for any other connection.
std::optional<std::string> EarlyHandshakeUserHash(const common::net::ConnPtr& conn);

// The last step of a tunnel dial: the early handshake's keying when it completed, else `upgrade`
// (the full handshake over the tunnel), else the tunnel connection as it is.
Task<Result<common::net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(common::net::ConnPtr conn,
                                                                const ClientEarlyHandshake* early,
                                                                const ConnUpgrade& upgrade);

}  // namespace ferrox::transport::sudoku::obfs::httpmask
