// The HTTP tunnel's request tokens and the early-handshake fields of its opening round trip.
#include <gtest/gtest.h>

#include "transport/sudoku/obfs/httpmask/auth.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {
namespace {

// Signs and checks tunnel requests against one fixed time, then packs and unpacks early data. A
// token covers mode, method, path and time, so VerifyValue needs the same mode, method and path
// and a time within the allowed window. Early data travels as unpadded base64url, in the URL's ed
// parameter on the way out and on an ed= line beside the token in the response body.
constexpr int64_t kNow = 1700000000;

std::vector<uint8_t> U8(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SudokuTunnelAuth, Tokens) {
  EXPECT_FALSE(TunnelAuth::New("  \t").has_value());
  auto auth = TunnelAuth::New(" shared key ");
  ASSERT_TRUE(auth.has_value());
  const std::string token = auth->Token("stream", "GET", "/session", kNow);
  // 24 bytes in base64url without padding give 32 characters, which can stand in a query
  // unescaped.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The key is trimmed: the same key without blanks signs alike.
  EXPECT_EQ(TunnelAuth::New("shared key")->Token("stream", "GET", "/session", kNow), token);

  struct Case {
    std::string value, mode, method, path;
    int64_t now;
    bool ok;
  };
  // The window is 60 seconds either way, ends included. In the last case any change of the final
  // character must show: 32 characters carry exactly 192 bits, so none of its six bits is dropped
  // in decoding.
  const Case cases[] = {
      {token, "stream", "GET", "/session", kNow, true},
      {token, "stream", " get ", "/session", kNow, true},
      {token, "stream", "", "/session", kNow, true},  // a blank method signs as GET
      {"Bearer " + token, "stream", "GET", "/session", kNow, true},
      {"bEARER   " + token + " ", "stream", "GET", "/session", kNow, true},
      {token, "poll", "GET", "/session", kNow, false},
      {token, "stream", "POST", "/session", kNow, false},
      {token, "stream", "GET", "/stream", kNow, false},
      {token, "stream", "GET", "/session", kNow + 60, true},
      {token, "stream", "GET", "/session", kNow - 60, true},
      {token, "stream", "GET", "/session", kNow + 61, false},
      {token, "stream", "GET", "/session", kNow - 61, false},
      {token.substr(0, 31), "stream", "GET", "/session", kNow, false},  // 23 bytes
      {token + "AAA", "stream", "GET", "/session", kNow, false},        // 26 bytes
      {"Bearer   ", "stream", "GET", "/session", kNow, false},
      {"", "stream", "GET", "/session", kNow, false},
      {token.substr(0, 31) + (token[31] == 'A' ? "B" : "A"), "stream", "GET", "/session", kNow, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth->VerifyValue(c.value, c.mode, c.method, c.path, c.now), c.ok)
        << c.value << " " << c.mode << " " << c.method << " " << c.path << " " << c.now - kNow;
  }
  EXPECT_EQ(auth->Token("stream", "", "/session", kNow), auth->Token("stream", "GET", "/session", kNow));
  // The window belongs to the verifier: the tokens are signed by an instance with the default
  // window and judged by one with 5 seconds.
  EXPECT_TRUE(TunnelAuth::New("k", std::chrono::seconds(5))->VerifyValue(
      TunnelAuth::New("k")->Token("poll", "POST", "/api/v1/upload", kNow), "poll", "POST", "/api/v1/upload", kNow + 5));
  EXPECT_FALSE(TunnelAuth::New("k", std::chrono::seconds(5))->VerifyValue(
      TunnelAuth::New("k")->Token("poll", "POST", "/api/v1/upload", kNow), "poll", "POST", "/api/v1/upload", kNow + 6));
}

TEST(SudokuTunnelAuth, EarlyDataFields) {
  // Without data the URL comes back as it was, parameter order included.
  EXPECT_EQ(*SetEarlyDataQuery("http://h:1/session?b=2&a=1", {}), "http://h:1/session?b=2&a=1");
  auto with = SetEarlyDataQuery("http://h:1/session?ed=old&auth=T", U8("hello?"));
  ASSERT_TRUE(with.has_value());
  // The old ed value is replaced. Six bytes make eight characters, the last one an underscore
  // where plain base64 has a slash.
  EXPECT_EQ(*with, "http://h:1/session?auth=T&ed=aGVsbG8_");
  auto parsed = common::url::Parse(*with);
  EXPECT_EQ(*ParseEarlyDataQuery(*parsed), U8("hello?"));
  // A blank or absent parameter means no early data; text that does not decode is an error.
  EXPECT_TRUE(ParseEarlyDataQuery(*common::url::Parse("http://h/x?ed=%20%20"))->empty());
  EXPECT_TRUE(ParseEarlyDataQuery(*common::url::Parse("http://h/x"))->empty());
  EXPECT_FALSE(ParseEarlyDataQuery(*common::url::Parse("http://h/x?ed=a=b")).has_value());

  struct Case {
    std::string body, token, payload, error;
  };
  // The token may follow other text on its line, and its value ends at a blank, a semicolon or a
  // line end, so a blank right after the equals sign leaves it empty.
  const Case cases[] = {
      {AuthorizeResponseBody("abc-_9", U8("hi")), "abc-_9", "hi", ""},
      {"  token=abc;rest\n", "abc", "", ""},
      {"x token=abc\n ed=aGk \n", "abc", "hi", ""},
      {"token=abc x ed=aGk", "abc", "", ""},  // "ed=" counts only at the start of a line
      {"tok=abc", "", "", "missing token"},
      {"token= abc", "", "", "empty token"},
      {"token=abc\ned=!!", "", "", "decode early authorize payload failed: "},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthorizeResponse(c.body);
    if (!c.error.empty()) {
      EXPECT_TRUE(!r && r.error().Message().starts_with(c.error)) << c.body;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().Message();
    EXPECT_EQ(r->token, c.token);
    EXPECT_EQ(r->early_payload, U8(c.payload));
  }
  EXPECT_EQ(AuthorizeResponseBody("t", {}), "token=t");
}

}  // namespace
}  // namespace ferrox::transport::sudoku::obfs::httpmask
