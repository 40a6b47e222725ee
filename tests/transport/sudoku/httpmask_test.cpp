// The legacy HTTP disguise: the random header's shape, reading it back, the quick request test and
// the path-root rules the tunnel shares.
#include <gtest/gtest.h>

#include <set>

#include "base/text.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {
namespace {

using ferrox::testing::BytesConn;
using ferrox::testing::CoRunner;

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}
std::string Text(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(SudokuHTTPMask, PathRoots) {
  struct Case {
    std::string root, normal, joined;  // joined with "/api/v1/upload"
  };
  // Outer spaces and slashes are trimmed, so "  //abc/ " becomes "/abc". A slash or dot inside the
  // name rejects the whole root instead of being cleaned up, and the path is then joined as if no
  // root were set.
  const Case cases[] = {
      {"abc", "/abc", "/abc/api/v1/upload"},
      {"  //abc/ ", "/abc", "/abc/api/v1/upload"},
      {"a_b-9", "/a_b-9", "/a_b-9/api/v1/upload"},
      {"a/b", "", "/api/v1/upload"},
      {"a.b", "", "/api/v1/upload"},
      {"///", "", "/api/v1/upload"},
      {"", "", "/api/v1/upload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizePathRoot(c.root), c.normal) << c.root;
    EXPECT_EQ(JoinPathRoot(c.root, "/api/v1/upload"), c.joined) << c.root;
  }
  EXPECT_EQ(JoinPathRoot("abc", ""), "/abc");
  EXPECT_EQ(JoinPathRoot("abc", "x"), "/abc/x");

  // No value means the path is not below the root. "/abc" has nothing after the root, and
  // "/abcd/x" shares only the letters, not the whole segment. With an empty or rejected root the
  // path comes back unchanged.
  EXPECT_EQ(StripPathRoot("abc", "/abc/session"), std::optional<std::string>("/session"));
  EXPECT_EQ(StripPathRoot("abc", "/abc"), std::nullopt);
  EXPECT_EQ(StripPathRoot("abc", "/abcd/x"), std::nullopt);
  EXPECT_EQ(StripPathRoot("", "/abcd/x"), std::optional<std::string>("/abcd/x"));
  EXPECT_EQ(StripPathRoot("a.b", "/x"), std::optional<std::string>("/x"));

  EXPECT_EQ(TrimPortForHost("example.com:8443"), "example.com");
  // The brackets go together with the port, leaving the bare IPv6 address. A port without a host,
  // as in ":80", is left as it is.
  EXPECT_EQ(TrimPortForHost("[::1]:80"), "::1");
  EXPECT_EQ(TrimPortForHost("example.com"), "example.com");
  EXPECT_EQ(TrimPortForHost(":80"), ":80");
  EXPECT_EQ(TrimPortForHost(""), "");
}

// The header is random, so 300 samples check the rules that hold for each one and collect the
// methods, both of which have to turn up by the end.
TEST(SudokuHTTPMask, RandomHeaders) {
  std::set<std::string> methods;
  for (int i = 0; i < 300; ++i) {
    const std::string h = RandomRequestHeader("example.com:8443", "/root/");
    ASSERT_TRUE(h.ends_with("\r\n\r\n"));
    // Dropping the last four characters removes the blank line, so the last element is a real
    // header. The check on lines.back() below relies on that.
    const auto lines = Split(std::string_view(h).substr(0, h.size() - 4), "\r\n");
    const auto request = Split(lines[0], " ");
    ASSERT_EQ(request.size(), 3u) << lines[0];
    methods.insert(std::string(request[0]));
    EXPECT_TRUE(request[1].starts_with("/root/")) << lines[0];
    EXPECT_EQ(request[2], "HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: example.com:8443");
    // The fixed index makes header order part of what is tested: a header added before this one
    // would shift it and fail the test.
    EXPECT_EQ(lines[6], "Connection: keep-alive");
    for (std::string_view l : lines) {
      if (l.starts_with("Content-Length: ")) {
        const long n = std::stol(std::string(l.substr(16)));
        EXPECT_TRUE(n >= 4096 && n <= 10485760) << n;
      }
      // The host was given as example.com:8443. The Host header keeps the port, while Referer and
      // Origin drop it.
      if (l.starts_with("Referer: ")) EXPECT_EQ(l, "Referer: https://example.com/");
      if (l.starts_with("Origin: ")) EXPECT_EQ(l, "Origin: https://example.com");
      if (l.starts_with("Sec-WebSocket-Key: ")) {
        // The name with its colon and space takes 19 characters, and a 16-byte key in base64 takes
        // 24, ending in "==".
        EXPECT_EQ(l.size(), 19u + 24);
        EXPECT_TRUE(l.ends_with("=="));
      }
    }
    if (request[0] == "GET") EXPECT_EQ(lines.back().substr(0, 8), "Origin: ");
  }
  EXPECT_EQ(methods, (std::set<std::string>{"GET", "POST"}));
}

TEST(SudokuHTTPMask, ConsumeHeader) {
  CoRunner run;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      std::string pending, wire, consumed, rest, error;
    };
    // Plain LF line ends work too, and the header stops at the first blank line, so a later one
    // stays in the data. On failure `consumed` holds the complete lines taken so far: "Half" is
    // missing from it, and the overlong line without an end leaves it empty.
    const Case cases[] = {
        {"", "POST /x HTTP/1.1\r\nA: b\r\n\r\nSUDOKU", "POST /x HTTP/1.1\r\nA: b\r\n\r\n", "SUDOKU", ""},
        {"GET /", " HTTP/1.1\nA: b\n\nrest\n\n", "GET / HTTP/1.1\nA: b\n\n", "rest", ""},
        {"", "SSH-2.0-OpenSSH_9.6\r\nmore", "SSH-2.0-OpenSSH_9.6\r\n", "", "invalid method or garbage: SSH-2.0-OpenSSH_9.6"},
        {"", "PUT / HTTP/1.1\r\nHalf", "PUT / HTTP/1.1\r\n", "", "EOF"},
        {"", "GET /" + std::string(5000, 'a'), "", "", "header line too long"},
    };
    for (const auto& c : cases) {
      // Seven bytes per read split lines and line ends across reads, so the parser has to carry
      // its state from one read to the next.
      auto conn = std::make_shared<BytesConn>(ex, c.wire, 7);
      std::vector<std::byte> pending = Bytes(c.pending);
      Consumed got = co_await ConsumeHeader(*conn, pending);
      EXPECT_EQ(Text(got.bytes), c.consumed);
      EXPECT_EQ(got.err ? got.err.Message() : "", c.error);
      if (c.error.empty()) {
        // What follows the header: in `pending`, or not yet read.
        std::string rest = Text(pending);
        std::array<std::byte, 64> more;
        for (;;) {
          IoResult r = co_await conn->Read(more);
          rest += Text(std::span(more).first(r.n));
          if (r.err) break;
        }
        // Only the start is compared, because the second case leaves "rest" followed by two more
        // line ends.
        EXPECT_EQ(rest.substr(0, c.rest.size()), c.rest);
      }
    }
  }());

  // The test needs four bytes and is case-sensitive: "GET" is too short, "OPTI" and "DELE" are the
  // starts of longer methods, and "CONN" is not among the accepted ones.
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"GET /", true}, {"OPTI", true}, {"DELE", true}, {"PUT ", true}, {"get ", false}, {"GET", false}, {"CONN", false}}) {
    EXPECT_EQ(LooksLikeHTTPRequestStart(std::as_bytes(std::span(text))), want) << text;
  }
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::httpmask
