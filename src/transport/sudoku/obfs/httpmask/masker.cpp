/*
 * Puts a random but plausible HTTP/1.1 request header in front of a connection's bytes, and takes
 * such a header off again at the other end. RandomRequestHeader draws the lines from the fixed
 * tables below and WriteRandomRequestHeader sends them. On the receiving side
 * LooksLikeHTTPRequestStart judges the first four bytes, and ConsumeHeader reads up to the blank
 * line, leaving what follows in the caller's buffer. The path helpers put an optional one-segment
 * root before a path or take it off.
 */
#include "transport/sudoku/obfs/httpmask/masker.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "base/text.hpp"
#include "base/thread_engine.hpp"
#include "common/convert/base64.hpp"
#include "common/net/netip.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace {

// Shared by both directions: paths are drawn from here for new headers, and IsMaskPath accepts
// exactly these.
constexpr std::array<std::string_view, 10> kPaths{
    "/api/v1/upload", "/data/sync", "/uploads/raw", "/api/report", "/feed/update",
    "/v2/events",     "/v1/telemetry", "/session",  "/stream",     "/ws"};
constexpr std::array<std::string_view, 3> kContentTypes{"application/octet-stream", "application/x-protobuf",
                                                        "application/json"};
constexpr std::array<std::string_view, 8> kUserAgents{
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 "
    "Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.0.0 Mobile "
    "Safari/537.36"};
constexpr std::array<std::string_view, 4> kAccepts{
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
    "application/json, text/plain, */*", "application/octet-stream", "*/*"};
constexpr std::array<std::string_view, 5> kAcceptLanguages{
    "en-US,en;q=0.9", "en-GB,en;q=0.9", "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7", "ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7",
    "de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7"};
constexpr std::array<std::string_view, 3> kAcceptEncodings{"gzip, deflate, br", "gzip, deflate", "br, gzip, deflate"};
// The trailing space is part of the match, so a line starting with "GETX" is refused.
constexpr std::array<std::string_view, 7> kMethods{"POST ", "GET ", "HEAD ", "PUT ", "DELETE ", "OPTIONS ", "PATCH "};
// The first four bytes of each method above. The entries must stay four long, since they are
// compared with a four-byte head, and a new method needs an entry in both tables.
constexpr std::array<std::string_view, 7> kStarts{"GET ", "POST", "HEAD", "PUT ", "OPTI", "PATC", "DELE"};

// The disguise needs variety, not secrecy: a fast generator per thread.
std::mt19937_64& Rng() { return ThreadEngine<std::mt19937_64>(); }
// The distribution includes both bounds, hence n - 1; n must be positive, as zero would wrap
// around to the full 64-bit range.
uint64_t Below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(Rng()); }
template <size_t N>
std::string_view Pick(const std::array<std::string_view, N>& list) {
  return list[Below(N)];
}

bool IsSegmentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view AsText(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

// Compares the whole path, so a root has to be taken off with StripPathRoot first.
bool IsMaskPath(std::string_view path) { return std::find(kPaths.begin(), kPaths.end(), path) != kPaths.end(); }

BrowserHeaders RandomBrowserHeaders() {
  return BrowserHeaders{Pick(kUserAgents), Pick(kAccepts), Pick(kAcceptLanguages), Pick(kAcceptEncodings)};
}

std::string RandomRequestHeader(std::string_view host, std::string_view root) {
  const std::string path = JoinPathRoot(root, Pick(kPaths));
  const std::string_view content_type = Pick(kContentTypes);
  // Eight of the ten values, 2 to 9, choose POST, and the other two a WebSocket upgrade.
  const bool post = Below(10) >= 2;
  std::string h;
  h.reserve(1024);
  // Appends to h in place, so each branch must write its request line before calling it.
  auto common_lines = [&] {
    h += "Host: ";
    h += host;
    h += "\r\nUser-Agent: ";
    h += Pick(kUserAgents);
    h += "\r\nAccept: ";
    h += Pick(kAccepts);
    h += "\r\nAccept-Language: ";
    h += Pick(kAcceptLanguages);
    h += "\r\nAccept-Encoding: ";
    h += Pick(kAcceptEncodings);
    h += "\r\nConnection: keep-alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n";
  };
  if (post) {
    // Below gives 0 to 10481664, so the announced length runs from 4096 to 10485760, which is 10
    // MiB. It is only a header value; no body is produced here.
    const uint64_t length = 4096 + Below(10481665);
    h += "POST " + path + " HTTP/1.1\r\n";
    common_lines();
    h += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", content_type, length);
    if (Below(2) == 0) h += "X-Requested-With: XMLHttpRequest\r\n";
    if (Below(3) == 0) h += "Referer: https://" + TrimPortForHost(host) + "/\r\n";
  } else {
    // A WebSocket key is 16 random bytes in padded standard base64, 24 characters long.
    std::string key(16, '\0');
    for (char& c : key) c = static_cast<char>(Below(256));
    h += "GET " + path + " HTTP/1.1\r\n";
    common_lines();
    h += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ";
    h += common::convert::Base64Encode(key, common::convert::Base64Alphabet::kStd);
    h += "\r\nOrigin: https://" + TrimPortForHost(host) + "\r\n";
  }
  // This blank line is what ConsumeHeader stops at.
  h += "\r\n";
  return h;
}

Task<Error> WriteRandomRequestHeader(common::net::Conn& w, std::string_view host, std::string_view root) {
  const std::string header = RandomRequestHeader(host, root);
  // The header is a local of the coroutine, so the view stays valid while the write is suspended.
  IoResult r = co_await w.Write(std::string_view(header));
  co_return r.err;
}

// Each pass moves one whole line from `pending` to out.bytes. Given "GET / HTTP/1.1\r\n\r\nab",
// two passes consume the header and "ab" stays in `pending`. On an error out.bytes still holds the
// lines taken so far, so no byte that was read is lost.
Task<Consumed> ConsumeHeader(common::net::Conn& r, std::vector<std::byte>& pending) {
  Consumed out;
  bool first = true;
  size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  for (;;) {
    auto lf = std::find(pending.begin() + static_cast<ptrdiff_t>(scanned), pending.end(), std::byte{'\n'});
    if (lf == pending.end()) {
      scanned = pending.size();
      // Bounds a single unfinished line, not the whole header. It also ensures that the read below
      // has room for at least one byte.
      if (pending.size() >= kMaxHeaderLine) {
        out.err = Error::New("header line too long");
        co_return out;
      }
      const size_t have = pending.size();
      // Grows the buffer to the limit for the read, then cuts it back to the bytes that arrived.
      pending.resize(kMaxHeaderLine);
      IoResult got = co_await r.Read(std::span(pending).subspan(have));
      pending.resize(have + got.n);
      // An error that comes along with bytes does not end the loop, because those bytes may
      // complete the header.
      if (got.err && got.n == 0) {
        out.err = got.err;
        co_return out;
      }
      continue;
    }
    const auto line_end = lf + 1;
    const std::string_view line = AsText(std::span(pending.begin(), line_end));
    out.bytes.insert(out.bytes.end(), pending.begin(), line_end);
    // `line` views the storage of `pending`, so this must be worked out before the erase.
    const bool empty = line == "\r\n" || line == "\n";
    // Only the first line is checked, and the case of the method matters. A blank first line is
    // refused too.
    if (first) {
      first = false;
      const bool known = std::any_of(kMethods.begin(), kMethods.end(), [&](std::string_view m) { return line.starts_with(m); });
      if (!known) {
        out.err = Error::Format("invalid method or garbage: {}", TrimSpace(line));
        // The refused line is already in out.bytes; erasing it here keeps it from being held
        // twice.
        pending.erase(pending.begin(), line_end);
        co_return out;
      }
    }
    pending.erase(pending.begin(), line_end);
    // The remaining bytes have moved to the front and have not been searched yet.
    scanned = 0;
    if (empty) co_return out;
  }
}

// Fewer than four bytes give false, so a caller needs at least four before the answer says
// anything about the protocol.
bool LooksLikeHTTPRequestStart(std::span<const std::byte> first) {
  if (first.size() < 4) return false;
  const std::string_view head = AsText(first.first(4));
  return std::find(kStarts.begin(), kStarts.end(), head) != kStarts.end();
}

std::string TrimPortForHost(std::string_view text) {
  if (text.empty()) return {};
  // "example.com:443" gives "example.com"; text that does not split, or has no host as in ":443",
  // comes back whole.
  if (auto hp = common::net::SplitHostPort(text); hp && !hp->host.empty()) return hp->host;
  return std::string(text);
}

std::string NormalizePathRoot(std::string_view root) {
  root = TrimSpace(root);
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // A slash is not a segment character, so " /app/ " becomes "/app" while "a/b" counts as no root
  // at all.
  if (root.empty() || !std::all_of(root.begin(), root.end(), IsSegmentChar)) return {};
  return "/" + std::string(root);
}

// Root "app" gives "/app/ws" for both "ws" and "/ws", and "/app" for an empty path.
std::string JoinPathRoot(std::string_view root, std::string_view path) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  if (path.empty()) return r;
  return path.front() == '/' ? r + std::string(path) : r + "/" + std::string(path);
}

std::optional<std::string> StripPathRoot(std::string_view root, std::string_view path) {
  const std::string r = NormalizePathRoot(root);
  if (r.empty()) return std::string(path);
  // The added slash keeps root "app" from matching "/apple/ws". "/app/ws" gives "/ws", but "/app"
  // alone gives none.
  if (!path.starts_with(r + "/")) return std::nullopt;
  return std::string(path.substr(r.size()));
}

}  // namespace ferrox::transport::sudoku::obfs::httpmask
