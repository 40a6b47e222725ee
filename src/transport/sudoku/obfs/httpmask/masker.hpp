// The legacy HTTP disguise: a client opens its connection with one random fake HTTP/1.1 request
// header (a POST upload or a WebSocket upgrade) and the Sudoku stream follows right behind the
// empty line; the server reads the header and drops it. Nothing answers it: the disguise goes one
// way only. The path-root helpers are shared with the HTTP tunnel.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/conn.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

// The longest header line the server reads.
inline constexpr size_t kMaxHeaderLine = 4096;

// One random request header for `host` (written as given in Host, without its port elsewhere)
// under the path root `root`.
std::string RandomRequestHeader(std::string_view host, std::string_view root);
// The header above in one write; the writer's error unchanged.
Task<Error> WriteRandomRequestHeader(common::net::Conn& w, std::string_view host, std::string_view root);

struct Consumed {
  std::vector<std::byte> bytes;  // the header's lines, up to and including its empty line
  Error err;
};
// Reads one request header: first from `pending` (bytes already read from `r`), then from `r`.
// What stays in `pending` afterwards follows the header. On a failure `bytes` holds the complete
// lines taken so far (the offending first line included when its method is unknown).
Task<Consumed> ConsumeHeader(common::net::Conn& r, std::vector<std::byte>& pending);

// Whether `path` is one of the request paths the disguise and the tunnel use.
bool IsMaskPath(std::string_view path);

// Random browser-like values for the four fields every disguised request carries.
struct BrowserHeaders {
  std::string_view user_agent, accept, accept_language, accept_encoding;
};
BrowserHeaders RandomBrowserHeaders();

// Whether the first 4 bytes of a connection start a request of a known method.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first);

// The host of "host:port" (IPv6 without brackets); other texts unchanged.
std::string TrimPortForHost(std::string_view text);
// "" or "/segment" (letters, digits, "_", "-"); anything else counts as no root.
std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The path without the root, or nullopt when it is not under the root.
std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path);

}  // namespace ferrox::transport::sudoku::obfs::httpmask
