// Browser ClientHellos: each keyword's hello is captured on loopback, decoded by tshark and its
// JA3/JA4 tuple compared with the recipe's; each completes a handshake with openssl s_server.
#include <openssl/evp.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/read_full.hpp"

#include "common/net/tcp_listener.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/crypto.hpp"
#include "component/tls/engine/messages.hpp"
#include "component/tls/fingerprint.hpp"
#include "support/log_capture.hpp"
#include "support/test_ca.hpp"
#include "hello_decode.hpp"
#include "tls_fixture.hpp"
#include "support/settings_edit.hpp"

namespace ferrox::component::tls {
namespace {

using test::RunFor;
using test::Decoded;
using test::DecodeWithTshark;
using test::HexDigest;

// The first record a client stream of `id` sends, read by a listener on loopback.
std::vector<uint8_t> CaptureHello(asio::io_context& ioc, const ClientHelloId& id, ConfigPtr config,
                                  HelloEdit edit = HelloEdit::kNone) {
  // Only the first record matters, so the listener plays no TLS at all. The dial below succeeds
  // before anything accepts, because the system completes the connection in the listener's
  // backlog.
  auto listener = common::net::TcpListener::Listen(ioc.get_executor(), {asio::ip::address_v4::loopback(), 0});
  EXPECT_TRUE(listener);
  auto conn = test::DialLoopback(ioc, (*listener)->LocalEndpoint().port());
  EXPECT_TRUE(conn);
  auto stream = UClient(*conn, config, id, edit);
  EXPECT_TRUE(stream);
  return RunFor(ioc, [](std::shared_ptr<common::net::TcpListener> l, StreamPtr s) -> Task<std::vector<uint8_t>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<uint8_t> record;
    // The result is ignored: the handshake cannot succeed against a peer that never answers. It
    // fails once the other side closes the accepted connection, and that lets the && below finish.
    auto client = [&]() -> Task<void> { co_await s->Handshake(); };
    auto server = [&]() -> Task<void> {
      auto accepted = co_await l->Accept();
      if (!accepted) co_return;
      std::vector<std::byte> buf(5);
      if ((co_await common::net::ReadFull(**accepted, buf)).err) co_return;
      // Bytes 3 and 4 of the record header hold the body's length, high byte first: 0x02 0x00 is
      // 512, so the buffer grows to 517 and the header stays at its front. Callers that parse the
      // hello skip it themselves.
      buf.resize(5 + (std::to_integer<size_t>(buf[3]) << 8 | std::to_integer<size_t>(buf[4])));
      if ((co_await common::net::ReadFull(**accepted, std::span(buf).subspan(5))).err) co_return;
      for (auto b : buf) record.push_back(std::to_integer<uint8_t>(b));
      (*accepted)->Close();
    };
    co_await (client() && server());
    l->Close();
    // Empty when the accept or a read failed, as bytes are copied over only once the whole record
    // is in.
    co_return record;
  }(*listener, *stream));
}

class FingerprintTest : public ::testing::Test {
 protected:
  asio::io_context ioc_;
  test::TempDir dir_;
};

// Each keyword is used for two connections: one to the capturing listener, whose hello is decoded,
// and one to openssl s_server, which shows that the hello can also be carried through to
// application data.
TEST_F(FingerprintTest, KeywordsSelectTheirBrowsersHello) {
  FERROX_REQUIRE_PROGRAM("tshark");
  FERROX_REQUIRE_PROGRAM("text2pcap");
  FERROX_REQUIRE_PROGRAM("openssl");
  struct Case {
    const char* keyword;
    std::vector<std::string> ja4;  // any of these (padding may depend on the ECH GREASE size)
    const char* ja3_md5;           // fixed-order recipes only
  };
  // Shared by four keywords. JA4 sorts the extensions before hashing, so shuffling them leaves it
  // alone, while JA3 keeps their order. That is why the shuffled variants have the same JA4 as
  // chrome_psk but no JA3 to compare.
  const std::string chrome_psk = "t13d1516h2_8daaf6152771_e5627efa2ab1";
  // The two values for chrome and for chrome120 differ in their extension count, 16 against 17 in
  // the first part: the extra one is the padding extension, which is not always there.
  const std::vector<Case> cases = {
      {"chrome", {"t13d1516h2_8daaf6152771_d8a2da3f94cd", "t13d1517h2_8daaf6152771_fca9c764716e"}, nullptr},
      {"chrome120", {"t13d1516h2_8daaf6152771_02713d6af862", "t13d1517h2_8daaf6152771_b1ff8ab2d16f"}, nullptr},
      {"chrome_psk", {chrome_psk}, "cd08e31494f9531f560d64c695473da9"},
      {"qq", {chrome_psk}, "cd08e31494f9531f560d64c695473da9"},
      {"chrome_psk_shuffle", {chrome_psk}, nullptr},
      {"chrome_padding_psk_shuffle", {chrome_psk}, nullptr},
      {"chrome_pq", {"t13d1515h2_8daaf6152771_f37e75b10bcc"}, nullptr},
      {"chrome_pq_psk", {"t13d1515h2_8daaf6152771_f37e75b10bcc"}, nullptr},
      {"firefox", {"t13d1715h2_5b57614c22b0_5c2c66f702b0"}, nullptr},
      {"firefox120", {"t13d1715h2_5b57614c22b0_5c2c66f702b0"}, nullptr},
      {"safari", {"t13d2014h2_a09f3c656075_14788d8d241b"}, "773906b0efdefa24a7f2b8eb6985bf37"},
      {"safari16", {"t13d2014h2_a09f3c656075_14788d8d241b"}, "773906b0efdefa24a7f2b8eb6985bf37"},
      {"ios", {"t13d2014h2_a09f3c656075_14788d8d241b"}, "773906b0efdefa24a7f2b8eb6985bf37"},
      {"android", {"t13d1713h2_5b57614c22b0_eca864cca44a"}, "9b02ebd3a43b62d825e1ac605b621dc8"},
      {"edge", {"t13d1615h2_46e7e9700bed_45f260be83e2"}, "66918128f1b9b03303d77c6f2eefd128"},
      {"360", {"t13d1615h2_46e7e9700bed_45f260be83e2"}, "66918128f1b9b03303d77c6f2eefd128"},
  };
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  std::string chain = dir_.Write("chain.pem", ca.ChainPem(leaf));
  std::string key = dir_.Write("key.pem", leaf.key_pem);
  // -rev makes s_server send each line back reversed, so "ping\n" returns as "gnip\n". A plain
  // echo could not be told from our own bytes coming back.
  test::OpensslServer server({"-cert", chain, "-cert_chain", chain, "-key", key, "-rev"});
  ASSERT_NE(server.port, 0);
  auto config = std::make_shared<Config>();
  config->server_name = "localhost";
  config->next_protos = {"h2", "http/1.1"};  // android offers the application's list
  config->root_cas = ca::CertPool::New();
  config->root_cas->AddCert(ca.Root().cert);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.keyword);
    auto id = GetFingerprint(tc.keyword);
    ASSERT_TRUE(id);
    Decoded d = DecodeWithTshark(dir_, CaptureHello(ioc_, *id, config));
    // On a mismatch the decoded JA4 and the unhashed JA3 are printed, since a digest alone would
    // not show which field moved.
    EXPECT_NE(std::find(tc.ja4.begin(), tc.ja4.end(), d.ja4), tc.ja4.end()) << d.ja4 << "\n" << d.ja3;
    if (tc.ja3_md5) {
      // JA3 is the MD5 of the tuple string, and 32 hex digits are the full digest.
      EXPECT_EQ(HexDigest(EVP_md5(), d.ja3, 32), tc.ja3_md5) << d.ja3;
    }
    // And the hello leads to a working connection.
    auto conn = test::DialLoopback(ioc_, server.port);
    ASSERT_TRUE(conn);
    auto stream = UClient(*conn, config, *id);
    ASSERT_TRUE(stream);
    Error err = RunFor(ioc_, [](StreamPtr s) -> Task<Error> {
      // The first Write runs the handshake, certificate check included, so a failure there
      // surfaces as w.err.
      if (IoResult w = co_await s->Write("ping\n"); w.err) co_return w.err;
      std::array<std::byte, 5> buf;
      IoResult r = co_await common::net::ReadFull(*s, buf);
      if (r.err) co_return r.err;
      co_return std::memcmp(buf.data(), "gnip\n", 5) == 0 ? Error{} : Error::New("wrong echo");
    }(*stream));
    EXPECT_FALSE(err) << test::Str(err);
    (*stream)->Close();
  }
}

// The post-quantum shares and the certificate compression each recipe lists, as a neutral decoder
// reads them from the hello.
TEST_F(FingerprintTest, KeySharesAndCertificateCompressionOfTheRecipes) {
  FERROX_REQUIRE_PROGRAM("tshark");
  FERROX_REQUIRE_PROGRAM("text2pcap");
  using Shares = std::vector<std::pair<unsigned, unsigned>>;
  // Shares are pairs of group and key length in bytes, and compression holds algorithm numbers, 1
  // for zlib and 2 for brotli. An empty list means that the hello must not offer compression, as
  // for firefox.
  struct Case {
    const char* keyword;
    Shares shares;  // in the hello's order
    std::vector<unsigned> compression;
  } cases[] = {
      {"chrome_pq", {{0x6399, 32 + 1184}, {0x001d, 32}}, {2}},
      {"chrome_pq_psk", {{0x6399, 32 + 1184}, {0x001d, 32}}, {2}},
      {"chrome", {{0x11ec, 1184 + 32}, {0x001d, 32}}, {2}},
      {"chrome_psk", {{0x001d, 32}}, {2}},
      {"safari", {{0x001d, 32}}, {1}},
      {"firefox", {{0x001d, 32}, {0x0017, 65}}, {}},
  };
  // No roots are set, because these connections end after the ClientHello and no certificate is
  // ever checked.
  auto config = std::make_shared<Config>();
  config->server_name = "localhost";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.keyword);
    auto id = GetFingerprint(tc.keyword);
    ASSERT_TRUE(id);
    Decoded d = DecodeWithTshark(dir_, CaptureHello(ioc_, *id, config));
    EXPECT_EQ(d.key_shares, tc.shares);
    EXPECT_EQ(d.cert_compression, tc.compression);
  }
}

// The first record a browser of this machine sends to https://localhost:PORT/ on a loopback
// listener; `argv` is the browser's command line without the address. The browser is stopped once
// the record is in.
std::vector<uint8_t> BrowserHello(asio::io_context& ioc, std::vector<std::string> argv) {
  auto listener = common::net::TcpListener::Listen(ioc.get_executor(), {asio::ip::address_v4::loopback(), 0});
  EXPECT_TRUE(listener);
  if (!listener) return {};
  // The address goes last, since the port is known only once the listener is up. The callers'
  // arguments are arranged so that it can simply follow them.
  argv.push_back(fmt::format("https://localhost:{}/", (*listener)->LocalEndpoint().port()));
  // Started after the listener is open, so the browser cannot meet a closed port. This local
  // outlives the RunFor below, which keeps the browser running until the record is in or the time
  // is up.
  test::PeerProcess browser(argv);
  return RunFor(ioc, [](std::shared_ptr<common::net::TcpListener> l) -> Task<std::vector<uint8_t>> {
    std::vector<uint8_t> out;
    // Just the first connection is taken. A browser may open more, but the listener is closed
    // right after this one.
    auto accepted = co_await l->Accept();
    l->Close();
    if (!accepted) co_return out;
    std::vector<std::byte> buf(5);
    if ((co_await common::net::ReadFull(**accepted, buf)).err) co_return out;
    buf.resize(5 + (std::to_integer<size_t>(buf[3]) << 8 | std::to_integer<size_t>(buf[4])));
    if ((co_await common::net::ReadFull(**accepted, std::span(buf).subspan(5))).err) co_return out;
    for (auto b : buf) out.push_back(std::to_integer<uint8_t>(b));
    (*accepted)->Close();
    // A browser's cold start can take a while, hence an explicit limit of 60 seconds in place of
    // RunFor's default.
    co_return out;
  }(*listener), std::chrono::seconds(60));
}

// A hello as the comparison sees it: GREASE values as one placeholder.
struct HelloShape {
  // All lists keep the order of the hello. Callers sort them where the order is not meant to
  // count.
  std::vector<uint16_t> ciphers, extensions, groups;
  std::vector<std::string> alpn;
};
HelloShape ShapeOf(const std::vector<uint8_t>& record) {
  constexpr uint16_t kGrease = 0x0a0a;
  auto norm = [](std::vector<uint16_t> v) {
    // GREASE values have the form 0x?a?a, and the mask drops the two free digits: 0x3a3a becomes
    // 0x0a0a and is replaced, while 0x11ec becomes 0x010c and is kept. Since the values are drawn
    // at random, two hellos would otherwise hardly ever compare equal.
    for (auto& x : v) x = (x & 0x0f0f) == 0x0a0a ? kGrease : x;
    return v;
  };
  HelloShape shape;
  // Nine bytes come before the hello's body: 5 of record header and 4 of handshake header. An
  // empty capture also ends here. The failure is recorded at this point because two empty shapes
  // would compare equal later.
  if (record.size() < 9) {
    ADD_FAILURE() << "no hello captured";
    return shape;
  }
  auto info = engine::ParseClientHello(std::span(record).subspan(9));
  if (!info) {
    ADD_FAILURE() << test::Str(info.error());
    return shape;
  }
  shape.ciphers = norm(info->cipher_suites);
  for (const auto& e : info->extensions) shape.extensions.push_back(e.type);
  shape.extensions = norm(shape.extensions);
  shape.groups = norm(info->groups);
  shape.alpn = info->alpn;
  return shape;
}

// Works on a copy and keeps the order of what remains, so the result also suits comparisons where
// order counts.
std::vector<uint16_t> Without(std::vector<uint16_t> v, const std::vector<uint16_t>& drop) {
  std::erase_if(v, [&](uint16_t x) { return std::find(drop.begin(), drop.end(), x) != drop.end(); });
  return v;
}
// Returns its argument so that the directory can be made in the middle of an argument list:
// firefox expects the --profile directory to exist already. Calling it again for the same path
// does no harm.
std::string Made(const std::string& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}
std::vector<uint16_t> Sorted(std::vector<uint16_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The recipes are fixed at the browser versions the keywords name (Chrome 133, Firefox 120); the
// browsers installed here are newer. Each comparison holds what must match and names the drift the
// newer version brought, so a change on either side shows.
TEST_F(FingerprintTest, RecipesMatchTheInstalledBrowsers) {
  FERROX_REQUIRE_PROGRAM("chromium");
  FERROX_REQUIRE_PROGRAM("firefox-esr");
  // Extensions and, below, groups and suites in which the two sides are known to differ. Each is
  // removed only from the side that has it, so its turning up on the other side still fails the
  // test.
  constexpr uint16_t kPadding = 0x0015, kTrustAnchors = 0xca34, kSct = 0x0012, kCompressCert = 0x001b;
  constexpr uint16_t kMlKemHybrid = 0x11ec, kEcdheEcdsaAes128Sha = 0xc009;
  auto config = std::make_shared<Config>();
  config->server_name = "localhost";

  // Chrome shuffles its extensions, so the sets are compared; GREASE opens and closes both.
  HelloShape chromium = ShapeOf(BrowserHello(ioc_, {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                                     "--user-data-dir=" + dir_.Path() + "/chromium", "--dump-dom"}));
  HelloShape chrome = ShapeOf(CaptureHello(ioc_, *GetFingerprint("chrome"), config));
  EXPECT_EQ(chrome.ciphers, chromium.ciphers);
  EXPECT_EQ(chrome.groups, chromium.groups);
  EXPECT_EQ(chrome.alpn, chromium.alpn);
  // Sorting keeps duplicates, so both GREASE extensions, folded into one value, still have to be
  // there twice. Padding is removed from our side because its presence varies from hello to hello.
  EXPECT_EQ(Sorted(Without(chrome.extensions, {kPadding})), Sorted(Without(chromium.extensions, {kTrustAnchors})));
  for (const auto* h : {&chrome, &chromium}) {
    // Sorting hid the positions, so the ends are checked on the lists as sent. The assertion has
    // to come first: front() and back() on an empty vector are undefined.
    ASSERT_FALSE(h->extensions.empty());
    EXPECT_EQ(h->extensions.front(), 0x0a0a);
    EXPECT_EQ(h->extensions.back(), 0x0a0a);
  }

  // Firefox keeps one order: ours is the browser's without what the newer version added.
  HelloShape firefox_esr = ShapeOf(BrowserHello(
      ioc_, {"firefox-esr", "--headless", "--profile", Made(dir_.Path() + "/firefox"), "--screenshot",
             dir_.Path() + "/shot.png"}));
  HelloShape firefox = ShapeOf(CaptureHello(ioc_, *GetFingerprint("firefox"), config));
  // The suite is taken out of our list, as the newer browser no longer sends it. For groups and
  // extensions it is the browser's list that gets trimmed. Nothing is sorted, so the order must
  // agree too.
  EXPECT_EQ(Without(firefox.ciphers, {kEcdheEcdsaAes128Sha}), firefox_esr.ciphers);
  EXPECT_EQ(firefox.groups, Without(firefox_esr.groups, {kMlKemHybrid}));
  EXPECT_EQ(firefox.alpn, firefox_esr.alpn);
  EXPECT_EQ(firefox.extensions, Without(firefox_esr.extensions, {kSct, kCompressCert}));
}

// No peer here compresses certificates (the installed gnutls has neither zlib nor brotli), so the
// decoder is checked on Certificate messages we compress ourselves.
TEST(CompressedCertificate, DecodesZlibAndBrotliAndRefusesTheRest) {
  // Filler, not real certificates: the test asks only that two entries come back out.
  const engine::Bytes der(600, 0x30);
  engine::Bytes cert = engine::BuildCertificate({}, {der, der});
  // The compressed form carries the Certificate message without its 4-byte handshake header, so
  // that is cut off before packing.
  engine::ByteView body = std::span(cert).subspan(4);
  engine::Bytes zlib(compressBound(body.size()));
  // Goes in as the room available and comes back as the bytes used. The resize below is needed
  // because the leftover room would otherwise be sent as compressed data.
  uLongf zlib_len = zlib.size();
  ASSERT_EQ(compress(zlib.data(), &zlib_len, body.data(), body.size()), Z_OK);
  zlib.resize(zlib_len);
  engine::Bytes brotli(BrotliEncoderMaxCompressedSize(body.size()));
  size_t brotli_len = brotli.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                    body.data(), &brotli_len, brotli.data()));
  brotli.resize(brotli_len);
  auto message = [&](uint16_t algorithm, size_t stated, const engine::Bytes& packed) {
    // Two bytes of algorithm, three of unpacked length, three of packed length, each with the high
    // byte first. The casts keep just the low byte, so a stated length of 1214 becomes 0x00 0x04
    // 0xbe.
    engine::Bytes m = {uint8_t(algorithm >> 8), uint8_t(algorithm), uint8_t(stated >> 16), uint8_t(stated >> 8), uint8_t(stated),
                       uint8_t(packed.size() >> 16), uint8_t(packed.size() >> 8), uint8_t(packed.size())};
    m.insert(m.end(), packed.begin(), packed.end());
    return m;
  };
  // `stated` is the length the message claims, which may differ from the real one, and `offered`
  // is what our hello is taken to have listed. The last row offers both algorithms, so its refusal
  // has to come from the data. The zstd row is refused although its algorithm is in the list.
  struct Case {
    const char* what;
    uint16_t algorithm;
    const engine::Bytes& packed;
    size_t stated;
    std::vector<uint16_t> offered;
    bool decodes;
  } cases[] = {
      {"zlib", 1, zlib, body.size(), {1}, true},
      {"brotli", 2, brotli, body.size(), {2}, true},
      {"an algorithm we did not offer", 1, zlib, body.size(), {2}, false},
      {"zstd, which we never offer", 3, zlib, body.size(), {3}, false},
      {"zlib with a wrong stated length", 1, zlib, body.size() + 1, {1}, false},
      {"brotli longer than stated", 2, brotli, body.size() - 1, {2}, false},
      {"brotli shorter than stated", 2, brotli, body.size() + 1, {2}, false},
      {"zlib bytes said to be brotli", 2, zlib, body.size(), {1, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = engine::DecompressCertificate(message(c.algorithm, c.stated, c.packed), c.offered);
    ASSERT_EQ(bool(got), c.decodes);
    if (!c.decodes) continue;
    auto chain = engine::ParseCertificate(*got, {});
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->size(), 2u);
  }
}

TEST_F(FingerprintTest, KeywordLookup) {
  {
    // The block bounds the capture. Debug level is needed for the message about an unknown keyword
    // to be caught, if it is logged that low.
    ferrox::testing::LogCapture logs(log::LogLevel::kDebug);
    EXPECT_FALSE(GetFingerprint("none"));
    EXPECT_FALSE(GetFingerprint(""));
    // Lookup is case-sensitive, so "Chrome" counts as unknown and is logged, whereas "none" is a
    // valid way to ask for no fingerprint and must stay silent.
    EXPECT_FALSE(GetFingerprint("Chrome"));
    EXPECT_TRUE(logs.Contains("wrong clientFingerprint:Chrome"));
    EXPECT_FALSE(logs.Contains("wrong clientFingerprint:none"));
  }
  // An empty keyword falls back to this setting. It is global to the process, so it is cleared
  // again below, and the check between uses EXPECT so that a failure there cannot skip the
  // clearing.
  ferrox::testing::SetSetting(&constant::Settings::global_client_fingerprint, "safari");
  EXPECT_EQ(GetFingerprint(""), (ClientHelloId{"Safari", "16.0"}));
  ferrox::testing::SetSetting(&constant::Settings::global_client_fingerprint, "");
  // "random" is one pick for the whole process, among the four browsers it draws from.
  auto pick = GetFingerprint("random");
  ASSERT_TRUE(pick);
  EXPECT_EQ(GetFingerprint("random"), pick);
  EXPECT_TRUE(pick->client == "Chrome" || pick->client == "Safari" || pick->client == "iOS" || pick->client == "Firefox");
  // "randomized" keeps one shape per process: two hellos tell the same JA4.
  auto randomized = GetFingerprint("randomized");
  ASSERT_TRUE(randomized);
  auto config = std::make_shared<Config>();
  config->server_name = "localhost";
  // Checked here instead of required at the top, so the lookups above are tested on machines
  // without tshark as well. The two captures differ in their random values, which JA4 leaves out.
  if (test::HaveProgram("tshark")) {
    EXPECT_EQ(DecodeWithTshark(dir_, CaptureHello(ioc_, *randomized, config)).ja4,
              DecodeWithTshark(dir_, CaptureHello(ioc_, *randomized, config)).ja4);
  }
}

TEST_F(FingerprintTest, WebsocketEditOffersOnlyHttp11) {
  FERROX_REQUIRE_PROGRAM("tshark");
  auto config = std::make_shared<Config>();
  config->server_name = "localhost";
  // chrome_psk always offers h2 and http/1.1; android offers the application's list (none here).
  for (const char* keyword : {"chrome_psk", "android"}) {
    SCOPED_TRACE(keyword);
    auto record = CaptureHello(ioc_, *GetFingerprint(keyword), config, HelloEdit::kWebsocket);
    auto hello = engine::ParseClientHello(std::span(record).subspan(9));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->alpn, std::vector<std::string>{"http/1.1"});
    Decoded d = DecodeWithTshark(dir_, record);
    // Characters 8 and 9 of a JA4 name the first ALPN entry by its first and last character: "h2"
    // in "t13d1516h2", and "h1" for http/1.1.
    EXPECT_EQ(d.ja4.substr(8, 2), "h1") << d.ja4;
  }
}

}  // namespace
}  // namespace ferrox::component::tls
