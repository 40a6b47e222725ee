// The HTTP tunnel: one byte stream carried as ordinary-looking HTTP traffic between our client and
// our server, so that an observer (and a reverse proxy in between) sees web requests.
//
// Split modes: "stream" and "poll" open a session with GET /session (answered with a session
// token), pull the downlink with long GETs on /stream and push the uplink in POST batches to
// /api/v1/upload ("fin=1" half-closes, "close=1" ends the session). "stream" moves raw bytes, "poll"
// base64 lines. In stream mode the server also takes a POST that is no session request as a whole
// stream of its own: the request body up, the chunked response down. "ws" carries the stream in
// one WebSocket on /ws. Every request may be signed with
// the tunnel token of auth.hpp. All paths lie under an optional one-segment path root.
//
// The server looks at every accepted connection first: raw Sudoku bytes and HTTP requests without
// tunnel marks go back to the caller with what was read replayed in front; tunnel requests are
// answered here, or become the tunnel stream handed back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "component/http/client.hpp"
#include "context/context.hpp"
#include "transport/sudoku/obfs/httpmask/auth.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

// "stream", "poll", "auto" and "ws" (trimmed, any case) as themselves; everything else "legacy".
std::string NormalizeTunnelMode(std::string_view mode);

// ---- server ----

enum class HandleResult { kPassThrough = 0, kStartTunnel = 1, kDone = 2 };

struct Handled {
  HandleResult result = HandleResult::kDone;
  common::net::ConnPtr conn;  // pass-through: the connection with the bytes read replayed first
  Error err;
  // A refused tunnel request handed back (pass-through on reject) for the caller's fallback.
  bool rejected = false;
};

struct TunnelServerOptions {
  std::string mode;
  std::string path_root;
  std::string auth_key;  // blank: requests are not checked
  std::chrono::seconds auth_skew{0};
  // Refusals hand the connection back marked rejected instead of answering it.
  bool pass_through_on_reject = false;
  Duration pull_read_timeout{};  // 0: 10 s
  Duration session_ttl{};        // 0: 120 s
  std::shared_ptr<TunnelServerEarlyHandshake> early_handshake;  // may be absent
};

class TunnelServer : public std::enable_shared_from_this<TunnelServer> {
 public:
  static std::shared_ptr<TunnelServer> New(TunnelServerOptions options);

  // Examines one accepted connection (see the file comment). Runs pushes and pulls to their end.
  Task<Handled> HandleConn(common::net::ConnPtr conn);

  size_t SessionCount();

  struct Private {};
  TunnelServer(Private, TunnelServerOptions options);

  struct Request;  // one parsed request head with what came with it
  struct RequestHead;

 private:
  struct Session {
    common::net::ConnPtr end;  // the session's end of its half pipe
    Duration last_active{};
  };

  Task<Handled> Refuse(Request& req, unsigned code, std::string_view text);
  Task<Handled> HandleSplit(Request& req, std::string_view mode);
  Task<Handled> HandleWS(Request& req);
  Task<Handled> HandleDuplex(Request& req);
  Task<Handled> Authorize(Request& req, std::span<const uint8_t> early);
  Task<Handled> Push(Request& req, std::string_view mode, const std::string& token);
  Task<Handled> Pull(Request& req, std::string_view mode, const std::string& token);
  Task<void> ReapLater(std::string token);

  common::net::ConnPtr SessionGet(const std::string& token);
  bool SessionHas(const std::string& token);
  void SessionClose(const std::string& token);

  const std::string mode_;
  const std::string path_root_;
  const bool pass_through_on_reject_;
  const std::optional<TunnelAuth> auth_;
  const Duration pull_read_timeout_;
  const Duration session_ttl_;
  const std::shared_ptr<TunnelServerEarlyHandshake> early_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};
using TunnelServerPtr = std::shared_ptr<TunnelServer>;

// ---- client ----

struct TunnelDialOptions {
  std::string mode;           // "stream", "poll", "auto" or "ws" (any case, blanks around)
  bool tls = false;           // https / wss
  std::string host_override;  // host[:port] shown in URLs, Host and the TLS name; its port is dialed
  std::string path_root;
  std::string auth_key;  // blank: requests are not signed
  // Opens a connection to the server's host and port (the override's port when it names one).
  component::http::Dial dial;
  // The key exchange inside the opening round trip, and the full handshake run over the tunnel
  // when the server answers without one; both may be absent.
  std::shared_ptr<ClientEarlyHandshake> early_handshake;
  ConnUpgrade upgrade;
};

// Opens one tunnel to `server_address` ("host:port") and returns its byte stream, keyed by the
// early handshake or the upgrade when the options carry them (ApplyEarlyHandshakeOrUpgrade).
Task<Result<common::net::ConnPtr>> DialTunnel(context::ContextPtr ctx, std::string server_address,
                                              TunnelDialOptions options);

// The HTTP target of a tunnel: what URLs and the Host header show, what is dialed, the TLS name.
struct TunnelTarget {
  std::string scheme;  // "http"/"https", or "ws"/"wss"
  std::string url_host;
  std::string header_host;
  std::string dial_host;
  uint16_t dial_port = 0;
  std::string server_name;
};
Result<TunnelTarget> NormalizeTunnelTarget(std::string_view server_address, bool tls, std::string_view host_override);

}  // namespace ferrox::transport::sudoku::obfs::httpmask
