// The VMess client: one user's keys and settings; every stream it opens carries a fresh request
// header (AEAD form for alter-ID count 0, else the legacy form with a random alter ID).
#pragma once

#include <functional>
#include <string_view>

#include "base/time.hpp"
#include "transport/vmess/conn.hpp"

namespace ferrox::transport::vmess {

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  std::function<Time()> now;  // the clock whose time goes into the headers
};

class Client {
 public:
  // Security names: "auto", "none", "zero", "aes-128-cfb", "aes-128-gcm", "chacha20-poly1305".
  static Result<std::shared_ptr<const Client>> New(std::string_view id, std::string_view security, int alter_id,
                                                   ClientOptions options);

  // A stream for `command` to `destination` (ignored for kMux) over `carrier`. The request header
  // leaves with the first bytes written; Flush sends it at once.
  StreamConnPtr Open(net::ConnPtr carrier, Command command, const net::Addr& destination) const;

  // The plain request header Open would use (tests look at the option bits).
  RequestHeader Request(Command command, const net::Addr& destination) const;

 private:
  Client() = default;
  std::vector<uint8_t> Seal(const RequestHeader& header) const;

  Bytes16 id_{};
  Bytes16 cmd_key_{};
  Bytes16 auth_id_key_{};
  std::vector<Bytes16> alter_ids_;
  uint8_t security_ = kSecurityNone;
  bool zero_ = false;
  ClientOptions options_;
};

}  // namespace ferrox::transport::vmess
