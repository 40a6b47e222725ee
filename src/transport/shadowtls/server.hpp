// The server side of the borrowed-handshake transport: relays the client's TLS handshake to a real
// TLS server and, once the client has proven that it knows a password, hands the inner stream to
// the local service; everyone else keeps talking to the real server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::shadowtls {

enum class WildcardSni { kOff, kAuthed, kAll };

// Connects a handshake server at "host:port".
using HandshakeDial = std::function<Task<Result<common::net::ConnPtr>>(std::string address)>;

// A handshake server and the way to reach it (directly, or through a proxy of the caller's).
struct HandshakeServer {
  std::string Address;  // "host:port"; may be empty with WildcardSni::kAll
  HandshakeDial Dial;
};

struct ServerOption {
  int Version = 3;  // 1, 2 or 3
  // Version 2: the one password; version 3: every user's password (the first match wins).
  std::vector<std::string> Passwords;
  // The default handshake server; its dialer also reaches the servers that a wildcard SNI names.
  HandshakeServer Handshake;
  // Server name → its handshake server (versions 2 and 3).
  std::map<std::string, HandshakeServer> HandshakeForServerName;
  bool StrictMode = false;  // version 3: authenticate TLS 1.3 handshakes only
  WildcardSni Wildcard = WildcardSni::kOff;
  // Bound on the first read and on the whole handshake relay.
  std::chrono::milliseconds HandshakeTimeout{10000};
};

// Serves one accepted connection. Returns the inner stream for the local service, or nullptr when
// the connection was not ours and has been relayed to the handshake server until its end.
Task<Result<common::net::ConnPtr>> Serve(common::net::ConnPtr client, const ServerOption& option);

// The wildcard-sni setting: "authed", "all", anything else off.
WildcardSni ParseWildcardSni(std::string_view text);

}  // namespace ferrox::transport::shadowtls
