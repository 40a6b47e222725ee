// The Shadowsocks server with our own client: every method the registry has, TCP and UDP through
// the DIRECT route to a local echo; the methods refused; bad input at the server; the named entry
// and the top-level `ss-config` server in the registry.
#include <gtest/gtest.h>

#include <set>

#include "common/yaml/value.hpp"
#include "support/bytes_conn.hpp"
#include "support/log_capture.hpp"
#include "listener/inbound/shadowsocks.hpp"
#include "listener/registry.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "tunnel/fakes.hpp"

namespace ferrox::listener::shadowsocks_test {
namespace {

using namespace testing;
using ferrox::testing::CoRunner;
namespace ss = transport::shadowsocks;

TEST(ShadowsocksURL, Parse) {
  struct Case {
    std::string text;
    std::string addr, cipher, password;
  };
  const std::vector<Case> cases = {
      {"ss://aes-256-cfb:s3cret@127.0.0.1:8388", "127.0.0.1:8388", "aes-256-cfb", "s3cret"},
      {"ss://127.0.0.1:8388", "127.0.0.1:8388", "", ""},
      {"ss://aes-128-gcm:p%40ss@[::1]:8388", "[::1]:8388", "aes-128-gcm", "p@ss"},
      {"ss://aes-128-gcm@host:1", "host:1", "aes-128-gcm", ""},
      {"other://rc4-md5:x@h:2", "h:2", "rc4-md5", "x"},
  };
  for (const auto& c : cases) {
    auto u = shadowsocks::ParseSSURL(c.text);
    // This has to be an ASSERT: the lines after it dereference `u`.
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->addr, c.addr) << c.text;
    EXPECT_EQ(u->cipher, c.cipher) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
  }
  // "%zz" is no hex escape, so the whole text is refused instead of the password being taken
  // literally. A raw space in the user part is refused too, with the exact message pinned here.
  EXPECT_FALSE(shadowsocks::ParseSSURL("ss://a:b%zz@h:1").has_value());
  EXPECT_EQ(shadowsocks::ParseSSURL("ss://a b:c@h:1").error().Message(), "net/url: invalid userinfo");
}

// The text is compared character for character, so field order, key spelling and null against ""
// all count. The registry test compares GetPorts().ShadowSocksConfig with the same String(), so a
// change to the format shows there too.
TEST(ShadowsocksRecord, ZeroRecordText) {
  EXPECT_EQ(config::ShadowsocksServer{}.String(),
            R"({"Enable":false,"Listen":"","Password":"","Cipher":"","Udp":false,)"
            R"("mux-option":{"brutal":{"enabled":false}},)"
            R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
            R"("HandshakeForServerName":null,"StrictMode":false,"WildcardSNI":""},"kcp-tun":{"enable":false}})");
}

// Every method, TCP and UDP, our client to our server.
class EveryMethod : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryMethod, StreamAndDatagramThroughServer) {
  auto tunnel = DirectTunnel();
  // Record listens on port 0 by default, so the system picks the ports. TCP and UDP may get
  // different numbers, which is why PortsOf reads them back separately.
  auto l = shadowsocks::New(tunnel, {}, Record(GetParam()));
  ASSERT_TRUE(l.has_value()) << l.error().Message();
  const ServerPorts ports = PortsOf(**l);
  // ClientCipher turns "none" into "dummy" while the server gets the name as given, so the "none"
  // run checks that the server's "none" matches the client's "dummy".
  auto cipher = ClientCipher(GetParam());
  // `run` is declared before the echoes because they use its executor: locals are destroyed in
  // reverse order, so both echoes are gone before it.
  CoRunner run;
  ss_test::EchoServer echo(run.executor());
  ss_test::UdpEcho udp_echo(run.executor());
  run.Run(EchoThroughServer(cipher, ports.tcp, echo.Port()));
  EXPECT_TRUE(run.Run(EchoDatagram(cipher, ports.udp, udp_echo.Port())));
  CloseAndWait(*l);
}

// The names no peer here speaks come first; the letter-case and classic names go to the legacy
// path.
INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values("aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv",
                                           "aes-256-gcm-siv", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
                                           "xchacha20", "aes-128-gcm", "chacha20-ietf-poly1305", "none", "dummy",
                                           "AES-128-GCM", "rc4-md5", "aes-256-cfb"),
                         [](const auto& info) {
                           std::string s = info.param;
                           // GoogleTest accepts just letters, digits and underscores in a
                           // parameter name: "aes-128-gcm" becomes "aes_128_gcm". Letter case is
                           // kept, so "AES-128-GCM" still gets a name of its own; two equal names
                           // would be rejected.
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

TEST(ShadowsocksServer, RefusedSettings) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  struct Case {
    config::ShadowsocksServer record;
    std::string error;  // empty: starts
  };
  // Builds a Record and lets `edit` change it in place, so a row of the table shows just the
  // setting it is about.
  auto with = [](std::string cipher, auto edit) {
    auto r = Record(std::move(cipher));
    edit(r);
    return r;
  };
  auto nothing = [](config::ShadowsocksServer&) {};
  auto tls = [](config::ShadowsocksServer& r) { r.ShadowTLS.Enable = true; };
  auto kcp = [](config::ShadowsocksServer& r) { r.KcpTun.Enable = true; };
  auto mux = [](config::ShadowsocksServer& r) { r.MuxOption.Padding = true; };
  const std::vector<Case> cases = {
      {Record("2022-blake3-aes-128-gcm"), "bad key: need 16 bytes in base64"},
      {Record("aez-384"), ""},
      {Record("no-such-method"), "cipher not supported"},
      {with("aes-128-gcm", tls), "shadowsocks: shadow-tls needs a handshake server"},
      {with("aes-128-gcm", kcp), ""},
      {with("aes-128-gcm", [](config::ShadowsocksServer& r) { r.KcpTun = {.Enable = true, .SndWnd = -1}; }),
       "kcp tunnel: sndwnd may not be negative"},
      // Multiplex settings are taken on either path.
      {with("rc4-md5", mux), ""},
      // The legacy path does not look at either.
      {with("rc4-md5", tls), ""},
      {with("aes-128-gcm", nothing), ""},
  };
  for (const auto& c : cases) {
    auto l = shadowsocks::New(tunnel, {}, c.record);
    // A row that should start is closed again before the next one, so no server outlives its row.
    // For the others the exact message matters, since it tells which setting was refused.
    if (c.error.empty()) {
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      CloseAndWait(*l);
    } else {
      ASSERT_FALSE(l.has_value()) << c.record.Cipher;
      EXPECT_EQ(l.error().Message(), c.error);
    }
  }
}

TEST(ShadowsocksServer, AddressesAndFailedListen) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  // Real port numbers are picked up front, as the expected texts and the clash on `b` below need
  // them before a server starts.
  const uint16_t a = test::FreePort(), b = test::FreePort();
  auto l = shadowsocks::New(tunnel, {}, Record("aes-128-gcm", fmt::format("127.0.0.1:{},127.0.0.1:{}", a, b)));
  ASSERT_TRUE(l.has_value());
  std::vector<std::string> addrs;
  for (const auto& x : (*l)->AddrList()) addrs.push_back(x.Network() + " " + x.String());
  // The order is part of the check: the TCP addresses come first, then the UDP ones, both in the
  // order of the listen text.
  EXPECT_EQ(addrs, (std::vector<std::string>{fmt::format("tcp 127.0.0.1:{}", a), fmt::format("tcp 127.0.0.1:{}", b),
                                             fmt::format("udp 127.0.0.1:{}", a), fmt::format("udp 127.0.0.1:{}", b)}));
  // A second server on the second address fails there and leaves nothing of its first open.
  const uint16_t c = test::FreePort();
  // `c` stands before `b` so that one address is already open when the taken one fails; with the
  // order reversed there would be nothing to undo.
  auto second = shadowsocks::New(tunnel, {}, Record("aes-128-gcm", fmt::format("127.0.0.1:{},127.0.0.1:{}", c, b)));
  ASSERT_FALSE(second.has_value());
  CloseAndWait(*l);
  // Taking `c` for both TCP and UDP is the proof that the failed start released it.
  auto again = shadowsocks::New(tunnel, {}, Record("aes-128-gcm", fmt::format("127.0.0.1:{}", c), true));
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  CloseAndWait(*again);
  // UDP off: TCP only.
  auto tcp_only = shadowsocks::New(tunnel, {}, Record("aes-128-gcm", "127.0.0.1:0", false));
  ASSERT_EQ((*tcp_only)->AddrList().size(), 1u);
  EXPECT_EQ((*tcp_only)->AddrList()[0].Network(), "tcp");
  CloseAndWait(*tcp_only);
}

// A tunnel that reads each connection to its end and keeps what came through and how it ended.
class DrainTunnel final : public constant::Tunnel {
 public:
  // Runs until the read reports an error, a normal EOF included, then files the result. Nothing is
  // recorded while the connection is open, so a rise in Count() means a finished connection.
  Task<void> HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr md) override {
    std::string got;
    std::array<std::byte, 4096> buf;
    Error end;
    for (;;) {
      auto r = co_await conn->Read(buf);
      // The bytes are kept before the error is looked at, because a read may return both at once.
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) {
        end = r.err;
        break;
      }
    }
    conn->Close();
    // The lock is taken after the last co_await, so it is not held across a suspension. One lock
    // covers the three pushes, which keeps the vectors in step.
    std::lock_guard lock(mu_);
    records_.push_back(md);
    data_.push_back(std::move(got));
    ends_.push_back(end);
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTablePtr NatTable() override { return nullptr; }

  size_t Count() {
    std::lock_guard lock(mu_);
    return data_.size();
  }
  // Guards the three vectors below, where the same index means the same connection. The test locks
  // it directly when it reads them.
  std::mutex mu_;
  std::vector<constant::MetadataPtr> records_;
  std::vector<std::string> data_;
  std::vector<Error> ends_;
};

// The wire bytes our client produces for `writes` (one chunk each) under `password`.
std::string Sealed(const std::vector<std::string>& writes, std::string_view password = kPassword) {
  CoRunner run;
  auto raw = std::make_shared<ferrox::testing::BytesConn>(run.executor(), "");
  auto conn = ClientCipher("aes-128-gcm", password)->StreamConn(raw);
  // The lambda is a temporary that lives until the full statement ends, so its captured references
  // hold while Run drives the coroutine.
  run.Run([&]() -> Task<void> {
    for (const auto& w : writes) co_await conn->Write(std::as_bytes(std::span(w)));
  }());
  return raw->Written();
}

TEST(ShadowsocksServer, BadInputEndsTheConnection) {
  auto tunnel = std::make_shared<DrainTunnel>();
  auto l = shadowsocks::New(tunnel, {}, Record("aes-128-gcm", "127.0.0.1:0", false));
  ASSERT_TRUE(l.has_value());
  const uint16_t port = PortsOf(**l).tcp;
  const auto target = ss_test::SocksAddr(9);
  const std::string first = std::string(reinterpret_cast<const char*>(target.data()), target.size()) + "first chunk";
  const std::string good = Sealed({first, "second chunk"});
  // Sizes for aes-128-gcm: a 16-byte salt opens the stream, and a chunk adds a 2-byte length, the
  // length's 16-byte tag and the payload's 16-byte tag.
  constexpr size_t kSalt = 16, kOverhead = 2 + 16 + 16;
  // Offset of the second chunk. With a 7-byte IPv4 target, `first` is 7 + 11 = 18 bytes, so the
  // chunk starts at 16 + 18 + 34 = 68.
  const size_t second_at = kSalt + first.size() + kOverhead;

  // A second chunk whose length field says 0xFFFF: sealed with the next nonce (the fifth seal).
  std::string oversized = good.substr(0, second_at);
  {
    auto method = std::dynamic_pointer_cast<const ss::core::AeadCipher>(ClientCipher("aes-128-gcm"));
    // The key is derived from the salt at the front of `good`, which `oversized` keeps, so the
    // forged header opens under the same session key as the first chunk.
    auto aead = *method->Encrypter(std::as_bytes(std::span(good).first(kSalt)));
    std::array<std::byte, 12> nonce{};
    // The nonce is a little-endian counter that goes up by one per seal. The first chunk used 0
    // for its length and 1 for its payload, so the next length needs 2.
    nonce[0] = std::byte{2};
    std::array<std::byte, 2 + 16> header{std::byte{0xff}, std::byte{0xff}};
    // Seals the two length bytes in place and puts the tag in the 16 bytes after them. The tag is
    // valid, so what is wrong is the length, which is above the protocol's limit of 0x3FFF.
    aead->Seal(nonce, header, 2);
    oversized.append(reinterpret_cast<const char*>(header.data()), header.size());
    oversized.append(100, 'x');
  }
  std::string flipped = good;
  // Skips the second chunk's length and tag (2 + 16) and changes the fourth byte of its sealed
  // payload. The length still opens, and the payload's tag check fails.
  flipped[second_at + 2 + 16 + 3] ^= 0x01;

  struct Case {
    std::string name;
    std::string wire;
    bool reaches_tunnel;  // the target address decoded
  };
  // With the wrong password the first tag already fails, so no target is decoded. The other three
  // keep the first chunk whole and break the second; cutting 5 bytes, for one, leaves its last tag
  // incomplete.
  const std::vector<Case> cases = {
      {"wrong password", Sealed({first, "second chunk"}, "not the password"), false},
      {"truncated chunk", good.substr(0, good.size() - 5), true},
      {"flipped bit", flipped, true},
      {"oversized length", oversized, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the client sends, so the wait below cannot be satisfied by an earlier row's
    // connection.
    const size_t before = tunnel->Count();
    {
      RawClient client(port);
      ASSERT_TRUE(client.ok());
      client.Send(c.wire);
      if (!c.reaches_tunnel) {
        // Nothing comes back, and the server closes.
        bool closed = false;
        EXPECT_EQ(client.ReadAll(&closed), "");
        EXPECT_TRUE(closed);
      }
    }  // closing ends what the server still waits for
    if (!c.reaches_tunnel) {
      EXPECT_EQ(tunnel->Count(), before);
      continue;
    }
    // Only the first chunk's bytes after the address are handed on; the stream then ends in error.
    ASSERT_TRUE(ferrox::testing::WaitFor([&] { return tunnel->Count() > before; }, std::chrono::seconds(10)));
    std::lock_guard lock(tunnel->mu_);
    EXPECT_EQ(tunnel->data_.back(), "first chunk");
    EXPECT_TRUE(tunnel->ends_.back()) << "a clean end";
    // A plain EOF would make a cut or altered stream look like a complete one to whoever reads it.
    EXPECT_FALSE(tunnel->ends_.back().Is(Error::EOF_())) << tunnel->ends_.back().Message();
  }
  CloseAndWait(*l);
}

TEST(ShadowsocksInbound, EntryNamesItsConnections) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  const uint16_t p = test::FreePort();
  // `extra` lands right after the password and before the closing brace, so it has to bring its
  // own comma. The doubled braces are fmt's escape for single ones.
  auto yaml = [&](std::string extra) {
    return *common::yaml::Parse(fmt::format(
        "{{name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: {}, cipher: aes-256-gcm, password: pw{}}}", p, extra));
  };
  auto entry = ParseListener(yaml(""));
  ASSERT_TRUE(entry.has_value()) << entry.error().Message();
  EXPECT_TRUE((*entry)->Config()->Equal(*(*ParseListener(yaml("")))->Config()));
  // Leaving `udp` out therefore does not mean false.
  EXPECT_FALSE((*entry)->Config()->Equal(*(*ParseListener(yaml(", udp: false")))->Config()));
  ASSERT_FALSE((*entry)->Listen(tunnel));
  // The same address appears twice because the entry serves both TCP and UDP on port `p`.
  EXPECT_EQ((*entry)->Address(), fmt::format("127.0.0.1:{},127.0.0.1:{}", p, p));
  auto missing = ParseListener(*common::yaml::Parse("{name: x, type: shadowsocks, port: 1, cipher: aes-128-gcm}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("password"), std::string::npos) << missing.error().Message();

  // The entry's name on its connections; the top-level server's default name on its own.
  auto top = shadowsocks::New(tunnel, {}, Record("aes-256-gcm", "127.0.0.1:0", false, "pw"));
  ASSERT_TRUE(top.has_value());
  // Both servers share the cipher and the password "pw", so one client routine serves for the two
  // ports.
  for (uint16_t port : {p, PortsOf(**top).tcp}) {
    CoRunner run;
    run.Run([&]() -> Task<void> {
      auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, ss_test::Loopback(port));
      auto conn = ClientCipher("aes-256-gcm", "pw")->StreamConn(*c);
      auto request = ss_test::SocksAddr(80);
      // The target address alone, with no payload after it, is enough for the server to hand the
      // connection to the tunnel.
      co_await conn->Write(request);
      conn->Close();
    }());
  }
  ASSERT_TRUE(tunnel->WaitFor(2));
  auto records = tunnel->Records();
  // A set, since the order in which the two connections reach the tunnel is not fixed.
  std::set<std::string> names;
  for (const auto& md : records) {
    EXPECT_EQ(md->Type, constant::Type::kShadowSocks);
    EXPECT_EQ(md->DstPort, 80);
    names.insert(md->InName);
  }
  EXPECT_EQ(names, (std::set<std::string>{"ss-in", "DEFAULT-SHADOWSOCKS"}));
  EXPECT_FALSE((*entry)->Close());
  CloseAndWait(*top);
}

// The calls act on the registry's shared state: GetPorts().ShadowSocksConfig holds the running
// server's record text, and "" when there is none. The steps build on one another, so their order
// matters.
TEST(ShadowsocksRegistry, TopLevelServerKeptOrClosed) {
  auto tunnel = std::make_shared<RecordingTunnel>();
  ferrox::tunnel::testing::LogTap tap(common::runtime::IoExecutor());
  const uint16_t p = test::FreePort();
  const std::string url = fmt::format("ss://aes-128-gcm:pw@127.0.0.1:{}", p);
  ReCreateShadowSocks(url, tunnel);
  // UDP is on in the expected record although the URL does not mention it.
  auto record = Record("aes-128-gcm", fmt::format("127.0.0.1:{}", p), true, "pw");
  EXPECT_EQ(GetPorts().ShadowSocksConfig, record.String());
  EXPECT_EQ(tap.TakeLoud(), (std::vector<std::string>{fmt::format("info ShadowSocks proxy listening at: 127.0.0.1:{}", p),
                                                      fmt::format("info ShadowSocks proxy listening at: 127.0.0.1:{}", p)}));
  // The same text: kept, nothing logged.
  ReCreateShadowSocks(url, tunnel);
  EXPECT_TRUE(tap.TakeLoud().empty());
  // The port still accepts, so the unchanged text did not leave the server closed.
  EXPECT_TRUE(RawClient(p).ok());
  // A method that fails to start: the old server is closed, the failure logged.
  ReCreateShadowSocks(fmt::format("ss://2022-blake3-aes-128-gcm:pw@127.0.0.1:{}", p), tunnel);
  EXPECT_EQ(tap.TakeLoud(), std::vector<std::string>{
                                "error Start ShadowSocks server error: bad key: need 16 bytes in base64"});
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  // Unparsable and empty texts: off without a word.
  ReCreateShadowSocks(url, tunnel);
  // Discards the lines logged by the restart. The server is started again before each way of
  // turning it off, so that there is one to close.
  tap.TakeLoud();
  ReCreateShadowSocks("ss://a:b%zz@h:1", tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  // The empty text above could hide a listener left open; a refused connection shows that the port
  // was really released.
  EXPECT_FALSE(RawClient(p).ok());
  ReCreateShadowSocks(url, tunnel);
  ReCreateShadowSocks("", tunnel);
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  ReCreateShadowSocks(url, tunnel);
  // Closes the server through the general stop, which also leaves the shared registry without a
  // Shadowsocks server for tests that follow in this process.
  StopListener();
  EXPECT_EQ(GetPorts().ShadowSocksConfig, "");
  tap.TakeLoud();
  EXPECT_TRUE(tap.TakeLoud().empty());
}

}  // namespace
}  // namespace ferrox::listener::shadowsocks_test
