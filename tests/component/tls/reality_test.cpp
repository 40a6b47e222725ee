// REALITY: the published computations on a fixed hello (key, token, sealed session id, the
// server's verdicts), and our client against our server with nginx over TLS on loopback as the
// real site: an authenticated client gets our stream, every other client (a wrong short id, a
// wrong key, a stale clock, curl, openssl s_client) gets nginx, certificate and all.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/tls/reality.hpp"
#include "support/co_run.hpp"
#include "support/hex_bytes.hpp"
#include "support/log_capture.hpp"
#include "support/nginx.hpp"
#include "support/test_ca.hpp"

namespace ferrox::component::tls {
namespace {

std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::byte b : test::HexBytes(hex)) out.push_back(std::to_integer<uint8_t>(b));
  return out;
}

// The length check only records a failure and carries on, so the copy is bounded by the shorter of
// the two lengths and the rest stays zero.
template <size_t N>
std::array<uint8_t, N> HexArray(std::string_view hex) {
  auto v = Hex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// The first vector of the protocol notes: a 512-byte hello sealed at 2026-01-01 00:00:00 UTC.
constexpr std::string_view kVectorRecord =
    "1603010200010001fc0303be92e95817bfd6bc35aaf56c6734c472967bed769c"
    "7fd26c27e869a37116d7c3201c58cbbfd6181a325a10edc68979f813a131c78d"
    "b5543c90b9b3ce54262889be00200a0a130113021303c02bc02fc02cc030cca9"
    "cca8c013c014009c009d002f0035010001931a1a000000000014001200000f77"
    "77772e6578616d706c652e636f6d00170000ff01000100000a000a00082a2a00"
    "1d00170018000b00020100002300000010000e000c02683208687474702f312e"
    "31000500050100000000000d0012001004030804040105030805050108060601"
    "001200000033002b00292a2a000100001d00209f35a4e723e91ea97bafefe014"
    "fad3ca9512bd6c9f1025695b6abb96943ffd67002d00020101002b0007063a3a"
    "03040303001b000302000244cd00050003026832fe0d00ba0000010001420020"
    "c873323b3aeea0985e88f97baf26fc2f5e72d89c0f23c2f9fa509bda6e5f4e49"
    "0090d5057f21e32306c4dd0b019eb101555a5e847ed0e8f3942ef3360a9e24b9"
    "9e8fd5057f21e32306c4dd0b019eb101555a5e847ed0e8f3942ef3360a9e24b9"
    "9e8fd5057f21e32306c4dd0b019eb101555a5e847ed0e8f3942ef3360a9e24b9"
    "9e8fd5057f21e32306c4dd0b019eb101555a5e847ed0e8f3942ef3360a9e24b9"
    "9e8fd5057f21e32306c4dd0b019eb101555a4a4a0001000015000a0000000000"
    "0000000000";
constexpr std::string_view kServerPrivate = "942446ac308b8d631df209fd6babe3cdd57cc7b90a402307b4c76158012ffd50";
// The client side takes its key as text, as a user would configure it, while the server side takes
// raw bytes decoded from hex.
constexpr std::string_view kServerPublicText = "8u7cMsna9kVCp9XtbpDMBHkSQFuViw9nBB8XxOtQCSw";
constexpr std::string_view kAuthKey = "1f120a32dc0223d5f44fbbf4d6efc83745fdc86b1f4994f38594f4b26320e277";
// In hex this is 6955b900, the four bytes in the middle of the token that the client test expects:
// 01080200, then the time, then the short id 0123456789abcdef.
constexpr int64_t kVectorTime = 1767225600;

// The baseline that accepts the fixed hello; each verdict case changes it, the hello or the clock.
// The window of 60 seconds is what the clock cases are measured against.
RealityServerConfig VectorServer() {
  RealityServerConfig c;
  c.private_key = HexArray<32>(kServerPrivate);
  c.short_ids = {HexArray<8>("0123456789abcdef"), reality::ShortId{}};
  c.server_names = {"www.example.com"};
  c.max_time_difference = std::chrono::seconds(60);
  return c;
}

// Follows the client's computations in order: the shared secret and the hello's random give the
// key, the key seals the token into the session id, and the same key makes the certificate's
// signature value.
TEST(RealityVector, ClientComputations) {
  auto record = Hex(kVectorRecord);
  // Drops the five-byte record header, whose last two bytes 0200 give the length 512 that is
  // checked next.
  std::vector<uint8_t> hello(record.begin() + 5, record.end());
  ASSERT_EQ(hello.size(), 512u);
  auto shared = Hex("49b672f445fdabafb002ffabe9ff3dc80258e1caafd9d2d0374eed8c495bfd3a");
  auto key = reality::AuthKey(shared, std::span(hello).subspan(reality::kRandomAt).first<32>());
  EXPECT_EQ(key, HexArray<32>(kAuthKey));
  auto token = reality::Token(kVectorTime, HexArray<8>("0123456789abcdef"));
  EXPECT_EQ(token, HexArray<16>("010802006955b9000123456789abcdef"));
  // Sealing the sent hello again gives the bytes it carries.
  std::vector<uint8_t> resealed = hello;
  // The copy already carries a sealed session id, so the bytes match only if sealing does not
  // depend on what that field held before.
  reality::SealSessionId(resealed, key, token);
  EXPECT_EQ(resealed, hello);
  EXPECT_EQ(reality::OpenSessionId(hello, key), token);
  // The temporary certificate's signature value.
  auto mac = reality::CertificateMac(key, Hex("a51358c8b09cbf7d8aa1c216a236a539a110b2bd1ea1a46388194b1fa2240ed4"));
  EXPECT_EQ(mac, HexArray<64>("75a7167470188dcb112d36efe9b7d4e4d32f845e7ad3e92657fb071b99e2334e5eaac3ab138722b3635a08c3d4f3938a53bb"
                              "34b1cb37ff33fc36816f196a443f"));
}

// Every case starts from an accepted hello, so a refusal comes from the case's own edit, and the
// exact wording shows which check refused it.
TEST(RealityVector, ServerVerdicts) {
  auto record = Hex(kVectorRecord);
  const std::vector<uint8_t> hello(record.begin() + 5, record.end());
  // Thirty seconds past the sealed time lies inside the window of 60. The clock cases move to 120
  // seconds on either side, so a server clock that is behind is refused as well as one that is
  // ahead.
  const Time on_time = Time::FromUnix(kVectorTime + 30);
  struct Case {
    const char* change;
    // Edits are small but must reach the computation. The server key is changed in its second byte
    // because X25519 ignores the low three bits of the first, and the session id length is the
    // single byte just before the id.
    std::function<void(RealityServerConfig&, std::vector<uint8_t>&, Time&)> edit;
    std::string why;  // empty: accepted
  } cases[] = {
      {"none", [](auto&, auto&, auto&) {}, ""},
      {"time check off", [](auto& c, auto&, auto& t) { c.max_time_difference = {}; t = Time::FromUnix(kVectorTime + 86400); }, ""},
      {"short id", [](auto& c, auto&, auto&) { c.short_ids = {HexArray<8>("0123456789abcdee")}; }, "short id not listed"},
      {"late clock", [](auto&, auto&, auto& t) { t = Time::FromUnix(kVectorTime + 120); }, "time difference too large"},
      {"early clock", [](auto&, auto&, auto& t) { t = Time::FromUnix(kVectorTime - 120); }, "time difference too large"},
      {"server name", [](auto& c, auto&, auto&) { c.server_names = {"example.com"}; }, "server name not listed"},
      {"hello byte", [](auto&, auto& h, auto&) { h.back() ^= 1; }, "session id does not authenticate"},
      {"server key", [](auto& c, auto&, auto&) { c.private_key[1] ^= 1; }, "session id does not authenticate"},
      {"session id length", [](auto&, auto& h, auto&) { h[reality::kSessionIdAt - 1] = 31; }, "malformed ClientHello"},
      {"not a hello", [](auto&, auto& h, auto&) { h[0] = 2; }, "not a ClientHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Config, hello and time are fresh copies for each case, so the edits do not add up.
    RealityServerConfig config = VectorServer();
    std::vector<uint8_t> h = hello;
    Time now = on_time;
    c.edit(config, h, now);
    EXPECT_EQ(RealityVerdict(config, h, now), c.why);
  }
}

// A REALITY server on loopback in a thread of its own, in front of nginx: authenticated clients
// get "pong" for "ping"; each handshake's outcome is counted.
class RealityServerFixture {
 public:
  RealityServerFixture(uint16_t dest_port, RealityServerConfig config) {
    // Port 0 lets the system pick a free port, which Port() then reports to the clients.
    auto listener = common::net::TcpListener::Listen(ioc_.get_executor(), {asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(listener);
    listener_ = *listener;
    port_ = listener_->LocalEndpoint().port();
    config.dest = fmt::format("127.0.0.1:{}", dest_port);
    auto* ioc = &ioc_;
    // Ignores the address it is given and connects to nginx on the fixture's own io_context, so
    // the relay runs on the same thread as the rest of the server.
    config.dial = [ioc, dest_port](std::string) -> Task<Result<common::net::ConnPtr>> {
      auto c = co_await common::net::TcpConn::Dial(ioc->get_executor(), {asio::ip::address_v4::loopback(), dest_port});
      if (!c) co_return c.error();
      co_return common::net::ConnPtr(*c);
    };
    config_ = std::make_shared<RealityServerConfig>(std::move(config));
    // The accept loop is queued before the thread starts, because run() returns at once when an
    // io_context has no work.
    testing::Spawn(ioc_, Serve(), "reality server");
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RealityServerFixture() {
    asio::post(ioc_, [this] { listener_->Close(); });
    ioc_.stop();
    // The thread has to be joined before the members go: its coroutines use them, and destroying a
    // std::thread that is still joinable ends the program.
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  int Relayed() const { return relayed_; }

 private:
  Task<void> Serve() {
    while (true) {
      auto c = co_await listener_->Accept();
      if (!c) co_return;
      // Each connection gets a coroutine of its own, so a long relay to nginx does not hold up the
      // next client.
      testing::Spawn(ioc_, Handle(*c), "reality connection");
    }
  }
  Task<void> Handle(common::net::ConnPtr c) {
    auto stream = co_await RealityServerHandshake(c, config_);
    if (!stream) {
      // Only this exact message counts as a relayed client. Another failure raises neither
      // counter, so a test waiting for a relay would notice it.
      if (stream.error().Message() == "REALITY: processed invalid connection") ++relayed_;
      co_return;
    }
    // Counted before the answer is written, so a client that has read "pong" can rely on the count
    // without waiting.
    ++accepted_;
    std::array<std::byte, 4> buf;
    if (!(co_await common::net::ReadFull(**stream, buf)).err) co_await (*stream)->Write("pong");
    (*stream)->Close();
  }

  asio::io_context ioc_;
  std::shared_ptr<common::net::TcpListener> listener_;
  std::shared_ptr<RealityServerConfig> config_;
  uint16_t port_ = 0;
  // Written on the server's thread and read from the test's, hence atomic.
  std::atomic<int> accepted_{0}, relayed_{0};
  std::thread thread_;
};

// The real site behind the REALITY server: nginx with a certificate from its own CA. The common
// name real-site lets a test recognise that certificate when a client shows it.
struct Site {
  test::TestCA ca;
  test::TempDir dir;
  test::Nginx nginx;
  uint16_t port = 0;
  std::string root_pem;
  // Four times the 64 KiB that the paced test lets through freely, so most of the transfer falls
  // under the rate limit.
  static constexpr size_t kBigSize = 256 * 1024;
  Site() {
    // The certificate, key and download files are written before nginx starts, since its
    // configuration refers to them by path.
    dir.Write("big", std::string(kBigSize, 'x'));
    auto leaf = ca.IssueLeaf({.dns_names = {"localhost"}, .common_name = "real-site"});
    std::string chain = dir.Write("chain.pem", ca.ChainPem(leaf));
    std::string key = dir.Write("key.pem", leaf.key_pem);
    root_pem = dir.Write("root.pem", ca.Root().cert_pem);
    port = nginx.NewPort();
    // Doubled braces come out of fmt as single ones. The log format joins protocol, user agent and
    // cookie with bars, and the fallback test takes its line apart by that layout.
    nginx.Start(fmt::format(
        "log_format probe '$server_protocol|$http_user_agent|$http_cookie';\n"
        "server {{ listen 127.0.0.1:{} ssl http2; server_name localhost; ssl_protocols TLSv1.2 TLSv1.3;\n"
        "  ssl_certificate {}; ssl_certificate_key {};\n"
        "  access_log {}/access.log probe; location / {{ return 200 'the real site\\n'; }}\n"
        "  location = /big {{ alias {}/big; }} }}\n",
        port, chain, key, dir.Path(), dir.Path()));
  }
};

// Goes through the same option parser as a user's settings. A parse failure is recorded in the
// test and gives null.
RealityConfigPtr ClientConfig(std::string_view public_key, std::string_view short_id, bool hybrid = false) {
  RealityOptions o;
  o.PublicKey = std::string(public_key);
  o.ShortID = std::string(short_id);
  o.SupportX25519MLKEM768 = hybrid;
  auto c = o.Parse();
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : nullptr;
}

struct Outcome {
  std::string error;  // empty: the stream answered "pong"
};

// Runs one client from dial to answer. Its failures, from the dial, the REALITY handshake or the
// read, end up as text in the Outcome, and the text is empty only when the answer was exactly
// "pong".
Outcome Connect(testing::CoRunner& run, uint16_t port, RealityConfigPtr config, ca::CertPoolPtr roots = nullptr,
                std::string_view keyword = "chrome") {
  // The keyword becomes a std::string that the coroutine owns, so it does not depend on the
  // caller's view while the coroutine is suspended.
  return run.Run([](uint16_t port, RealityConfigPtr config, ca::CertPoolPtr roots, std::string keyword) -> Task<Outcome> {
    auto conn = co_await common::net::TcpConn::Dial(co_await asio::this_coro::executor,
                                                    {asio::ip::address_v4::loopback(), port});
    if (!conn) co_return Outcome{conn.error().Message()};
    auto id = GetFingerprint(keyword);
    // The name localhost fits both sides: the REALITY server lists it, and nginx's certificate is
    // issued for it.
    auto stream = co_await GetRealityConn(context::Context::Background(), *conn, "localhost", config, *id, roots);
    if (!stream) {
      std::string e = stream.error().Message();
      // The fallback owns the stream now; the dialed connection is ours to close, as the adapters do.
      if (e != "REALITY authentication failed") (*conn)->Close();
      co_return Outcome{e};
    }
    co_await (*stream)->Write("ping");
    std::array<std::byte, 4> buf;
    IoResult r = co_await common::net::ReadFull(**stream, buf);
    (*stream)->Close();
    if (r.err) co_return Outcome{r.err.Message()};
    co_return Outcome{std::memcmp(buf.data(), "pong", 4) == 0 ? "" : "wrong answer"};
  }(port, std::move(config), std::move(roots), std::string(keyword)));
}

class RealityEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { FERROX_REQUIRE_PROGRAM("nginx"); }

  RealityServerConfig ServerConfig() {
    RealityServerConfig c;
    c.private_key = HexArray<32>(kServerPrivate);
    // The clients write this id as "ab": a short text stands for its bytes followed by zeros up to
    // eight. "ac" therefore differs in the first byte and is not listed.
    c.short_ids = {HexArray<8>("ab00000000000000")};
    c.server_names = {"localhost"};
    c.max_time_difference = std::chrono::seconds(60);
    return c;
  }
};

// Accepted clients must get our answer, the others must meet nginx. Both ends are checked, the
// client's error and the server's counters, so a client that merely failed does not pass for one
// that was relayed.
TEST_F(RealityEndToEnd, OnlyAuthenticatedClientsReachTheServer) {
  Site site;
  ASSERT_TRUE(site.nginx.Ready());
  struct Case {
    const char* what;
    std::string public_key;
    std::string short_id;
    std::string keyword;
    // Moves only the server's clock. At 3600 seconds the client's time is far outside the window
    // of 60, although key and short id are right.
    int64_t server_clock_ahead;  // seconds
    bool accepted;
    bool hybrid = false;  // keep chrome's X25519MLKEM768 share (the server then picks it)
  } cases[] = {
      {"chrome", std::string(kServerPublicText), "ab", "chrome", 0, true},
      {"chrome with the hybrid share", std::string(kServerPublicText), "ab", "chrome", 0, true, true},
      {"firefox", std::string(kServerPublicText), "ab", "firefox", 0, true},
      {"safari", std::string(kServerPublicText), "ab", "safari", 0, true},
      {"wrong short id", std::string(kServerPublicText), "ac", "chrome", 0, false},
      // A key of no server of ours.
      {"wrong public key", "5M0mUYcWO8BX0AyhUJrMk3e3IFOIGrRc4q9u_jJ7FBQ", "ab", "chrome", 0, false},
      {"stale clock", std::string(kServerPublicText), "ab", "chrome", 3600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RealityServerConfig config = ServerConfig();
    const int64_t ahead = c.server_clock_ahead;
    config.time = [ahead] { return Time::FromUnix(ProcessNow().Unix() + ahead); };
    // A new server for each case starts the counters at zero, which is why the checks can ask for
    // exactly 1 and 0.
    RealityServerFixture server(site.port, std::move(config));
    testing::CoRunner run;
    Outcome got = Connect(run, server.Port(), ClientConfig(c.public_key, c.short_id, c.hybrid), nullptr, c.keyword);
    if (c.accepted) {
      EXPECT_EQ(got.error, "");
      EXPECT_EQ(server.Accepted(), 1);
    } else {
      // The client met nginx's certificate, which the system roots do not know.
      EXPECT_NE(got.error.find("certificate"), std::string::npos) << got.error;
      // The server counts the relay on its own thread, possibly after the client has already
      // failed, so this has to wait. Reading the accepted count afterwards makes sure the
      // connection has been judged.
      EXPECT_TRUE(testing::WaitFor([&] { return server.Relayed() == 1; }));
      EXPECT_EQ(server.Accepted(), 0);
    }
  }
}

TEST_F(RealityEndToEnd, UnauthenticatedClientsSeeTheRealSite) {
  FERROX_REQUIRE_PROGRAM("curl");
  FERROX_REQUIRE_PROGRAM("openssl");
  Site site;
  ASSERT_TRUE(site.nginx.Ready());
  RealityServerFixture server(site.port, ServerConfig());
  // curl trusts only the site's root and checks the name localhost, so getting the page proves
  // that nginx's own certificate came through unchanged. --resolve fixes that name to the loopback
  // address and the server's port.
  auto page = test::Shell(fmt::format("curl -s --max-time 10 --cacert {} --resolve localhost:{}:127.0.0.1 https://localhost:{}/",
                                      site.root_pem, server.Port(), server.Port()));
  EXPECT_EQ(page.out, "the real site\n");
  // The echo gives s_client a short input that ends, so it quits after the handshake instead of
  // waiting; the timeout bounds it if it does not.
  auto shown = test::Shell(fmt::format(
      "echo | timeout 10 openssl s_client -connect 127.0.0.1:{} -servername localhost 2>/dev/null | openssl x509 -noout -subject",
      server.Port()));
  EXPECT_NE(shown.out.find("real-site"), std::string::npos) << shown.out;
  // One relay for curl and one for s_client. Neither may show up as accepted.
  EXPECT_TRUE(testing::WaitFor([&] { return server.Relayed() == 2; }));
  EXPECT_EQ(server.Accepted(), 0);
}

TEST_F(RealityEndToEnd, PacedFallbackStillCarriesWholeTransfers) {
  FERROX_REQUIRE_PROGRAM("curl");
  Site site;
  ASSERT_TRUE(site.nginx.Ready());
  RealityServerConfig config = ServerConfig();
  // Both directions paced: the download past its first 64 KiB, the upload from its first byte.
  config.fallback_download = {.after_bytes = 64 * 1024, .bytes_per_sec = 2 * 1024 * 1024, .burst_bytes_per_sec = 64 * 1024};
  config.fallback_upload = {.after_bytes = 0, .bytes_per_sec = 4096};
  RealityServerFixture server(site.port, std::move(config));
  auto got = test::Shell(fmt::format(
      "curl -s --max-time 20 -o /dev/null -w '%{{size_download}}' --cacert {} --resolve localhost:{}:127.0.0.1 "
      "https://localhost:{}/big", site.root_pem, server.Port(), server.Port()));
  // curl prints the number of bytes it received, so a transfer cut short by pacing would show a
  // smaller number here.
  EXPECT_EQ(got.out, std::to_string(Site::kBigSize));
  EXPECT_TRUE(testing::WaitFor([&] { return server.Relayed() == 1; }));
}

// The counterpart of the relayed cases: there the certificate is unknown and verification fails,
// here it verifies but was not made with the REALITY key. That second outcome is the one that
// starts the fallback.
TEST_F(RealityEndToEnd, ARealCertificateStartsTheBrowserFallback) {
  Site site;
  ASSERT_TRUE(site.nginx.Ready());
  // No REALITY server: the client talks to nginx itself, whose certificate verifies here.
  auto roots = ca::CertPool::New();
  roots->AddCert(site.ca.Root().cert);
  testing::CoRunner run;
  // No server here holds the private key that belongs to this public one, so the client cannot
  // find the proof it looks for and must report failure even with a trusted certificate.
  Outcome got = Connect(run, site.port, ClientConfig(kServerPublicText, "ab"), roots);
  EXPECT_EQ(got.error, "REALITY authentication failed");
  // The fallback's HTTP/2 request arrives with the browser's name and a padding cookie (the
  // fallback runs on the runner's executor, so the wait keeps it turning).
  const std::string log = site.dir.Path() + "/access.log";
  std::string line;
  EXPECT_TRUE(run.Run(testing::Eventually([&] {
    // The shell hides the error for a log file that is not there yet, and the wait goes on until
    // the log has some text.
    line = test::Shell("cat " + log + " 2>/dev/null").out;
    return !line.empty();
  })));
  EXPECT_TRUE(line.starts_with("HTTP/2.0|Chrome|padding=")) << line;
  // Takes off the 24 characters of the prefix and the newline at the end. A log of 55 characters
  // gives 55 - 24 - 1 = 30, the smallest padding allowed. The sum holds for a log with a single
  // line.
  const size_t zeros = line.size() - std::string("HTTP/2.0|Chrome|padding=").size() - 1;
  EXPECT_GE(zeros, 30u) << line;
  EXPECT_LE(zeros, 61u) << line;
}

}  // namespace
}  // namespace ferrox::component::tls
