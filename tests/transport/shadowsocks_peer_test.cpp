// Interoperation with real Shadowsocks peers, both ways: shadowsocks-libev (ss-server, ss-local)
// for every method it speaks, TCP and UDP; simple-obfs in front of ss-server in both disguises;
// v2ray's Shadowsocks for its three AEAD methods. Every byte goes through a loopback echo and
// comes back compared.
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/relay.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/simple_obfs/http_obfs.hpp"
#include "transport/simple_obfs/tls_obfs.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::transport {
namespace {

using namespace testing_ss;
using ferrox::testing::CoRunner;
using shadowsocks::core::PickCipher;

// Both ends derive their key from this one string: the peers get it through -k or their JSON
// configuration, our side through PickCipher. The spaces are part of it, so it has to stay a
// single element of the argument list.
constexpr std::string_view kPassword = "correct horse battery";

struct Peer {
  const char* method;  // the peer's name for it
  const char* ours;    // ours
};

// Every method shadowsocks-libev speaks.
const Peer kLibevMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-192-gcm", "aes-192-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
    {"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"},
    {"rc4-md5", "rc4-md5"},
    {"aes-128-cfb", "aes-128-cfb"},
    {"aes-192-cfb", "aes-192-cfb"},
    {"aes-256-cfb", "aes-256-cfb"},
    {"aes-128-ctr", "aes-128-ctr"},
    {"aes-192-ctr", "aes-192-ctr"},
    {"aes-256-ctr", "aes-256-ctr"},
    {"chacha20", "chacha20"},
    {"chacha20-ietf", "chacha20-ietf"},
};

// googletest accepts only letters, digits and underscores in parameter names, so "aes-128-gcm"
// becomes "aes_128_gcm". The names within one table must still differ after the replacement.
std::string ParamName(const ::testing::TestParamInfo<Peer>& info) {
  std::string s = info.param.method;
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

// The key argument is left empty so that the key comes from kPassword, as it does in the peer.
shadowsocks::core::CipherPtr Cipher(const char* method) {
  auto c = PickCipher(method, {}, kPassword);
  EXPECT_TRUE(c.has_value()) << method;
  return *c;
}

// Client side through `tunnel` (already dialed and wrapped): the target address, then bytes that
// must come back unchanged from the echo behind the peer.
Task<void> EchoThrough(net::ConnPtr tunnel, uint16_t echo_port, size_t size = 200000) {
  // The address travels inside the tunnel ahead of the payload. The peer consumes it to learn
  // where to connect, so the echo returns only what follows it.
  co_await test::ExpectEcho(std::move(tunnel), echo_port, SocksAddr(echo_port), size);
}

Task<net::ConnPtr> Dial(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(port));
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

// Our server side: one session, decoded with `cipher`, relayed to the target its first bytes
// name (an IPv4 SOCKS5 address). Connections that end before naming one (a peer's readiness
// probe) are dropped.
Task<void> ServeSession(net::ConnPtr accepted, shadowsocks::core::CipherPtr cipher) {
  auto conn = cipher->StreamConn(accepted);
  std::array<std::byte, 7> addr;
  // Reading through `conn` decrypts. ReadFull waits for the full seven bytes: one for the address
  // type, four for the IPv4 address and two for the port, however the stream was cut up.
  if ((co_await ReadFull(*conn, addr)).err) {
    conn->Close();
    co_return;
  }
  EXPECT_EQ(addr[0], std::byte{1});
  // The port is in network order: bytes 0x1f 0x90 give 0x1f00 | 0x90 = 8080. The four address
  // bytes are not used, because the dial below goes to loopback whatever they say.
  uint16_t port = static_cast<uint16_t>(static_cast<unsigned>(addr[5]) << 8 | static_cast<unsigned>(addr[6]));
  auto target = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(port));
  EXPECT_TRUE(target.has_value());
  // EXPECT_TRUE only records the failure, and the ASSERT macros cannot be used here because their
  // plain `return` is not allowed in a coroutine. This check keeps the dereference below from
  // touching an empty result.
  if (!target) co_return;
  co_await net::Relay(conn, *target);
}

// Accepts until Accept fails, which the tests bring about by closing the listener. The shared
// pointer held by the coroutine keeps the listener object alive until then.
Task<void> Serve(std::shared_ptr<net::TcpListener> listener, shadowsocks::core::CipherPtr cipher) {
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) co_return;
    // Spawned, not awaited: a connection that sends nothing, such as a probe, would otherwise hold
    // up the connection that carries the test.
    ferrox::testing::Spawn(co_await asio::this_coro::executor, ServeSession(*accepted, cipher));
  }
}

// A SOCKS5 CONNECT through a SOCKS5 server without authentication.
Task<net::ConnPtr> SocksConnect(uint16_t socks_port, uint16_t target_port) {
  auto c = co_await Dial(socks_port);
  // Version 5, one offered method, method 0 (no authentication). The two-byte answer is read
  // before the request goes out.
  const std::byte hello[] = {std::byte{5}, std::byte{1}, std::byte{0}};
  co_await c->Write(hello);
  std::array<std::byte, 2> method;
  EXPECT_FALSE((co_await ReadFull(*c, method)).err);
  // Version 5, command 1 (CONNECT) and a reserved zero; the type, address and port appended below
  // make it ten bytes.
  std::vector<std::byte> req = {std::byte{5}, std::byte{1}, std::byte{0}};
  auto addr = SocksAddr(target_port);
  req.insert(req.end(), addr.begin(), addr.end());
  co_await c->Write(req);
  // Four header bytes, an IPv4 address and a port. Reading exactly ten leaves the connection at
  // the first payload byte, so the caller can use it as a plain tunnel.
  std::array<std::byte, 10> reply;
  EXPECT_FALSE((co_await ReadFull(*c, reply)).err);
  EXPECT_EQ(reply[1], std::byte{0});
  co_return c;
}

class LibevPeer : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    // A skip or fatal failure raised in SetUp keeps googletest from running the test body.
    FERROX_REQUIRE_PROGRAM("ss-server");
  }
};
INSTANTIATE_TEST_SUITE_P(Methods, LibevPeer, ::testing::ValuesIn(kLibevMethods), ParamName);

TEST_P(LibevPeer, OurClientThroughSsServerTcpAndUdp) {
  CoRunner run;
  EchoServer echo(run.executor());
  UdpEcho udp_echo(run.executor());
  const uint16_t port = FreePort();
  // -u makes ss-server relay UDP beside TCP on the same port, which the second half of the test
  // needs; -t is its idle timeout in seconds.
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", std::string(kPassword), "-m",
                  GetParam().method, "-u", "-t", "10"});
  ASSERT_TRUE(server.WaitForPort(port)) << server.Output();
  auto cipher = Cipher(GetParam().ours);
  // The closure is a temporary that the coroutine goes on using after its first suspension. It
  // lives until this full expression ends, so the task has to finish inside Run.
  run.Run([&]() -> Task<void> { co_await EchoThrough(cipher->StreamConn(co_await Dial(port)), echo.Port()); }());

  run.Run([&]() -> Task<void> {
    auto udp = *net::UdpConn::Listen(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto pc = cipher->PacketConn(net::packet::NewEnhancePacketConn(udp));
    // The plaintext is the target address followed by the payload, 7 + 1200 = 1207 bytes.
    // `server_addr` below is a different thing: where the encrypted datagram is sent.
    auto datagram = SocksAddr(udp_echo.Port());
    auto payload = RandomPayload(1200, 7);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    const net::Addr server_addr = net::Addr::Udp({*net::IPAddr::Parse("127.0.0.1"), port});
    // A datagram may be lost on its way; a few tries are enough on loopback.
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
      EXPECT_FALSE((co_await pc->WriteTo(datagram, server_addr)).err);
      // A deadline is a point in time, so it is set anew for each attempt; the expired one would
      // end the next read at once. Five silent attempts take about five seconds.
      pc->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(1)));
      auto got = co_await pc->WaitReadFrom();
      if (got.err.IsTimeout()) continue;
      EXPECT_FALSE(got.err) << got.err.Message();
      // The peer puts the sender's address in front of a reply. Here the sender is the echo we
      // addressed, so the whole datagram must match and not just its payload.
      EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), datagram.begin(), datagram.end()));
      echoed = true;
    }
    EXPECT_TRUE(echoed) << "no datagram came back";
    pc->Close();
  }());
}

TEST_P(LibevPeer, SsLocalThroughOurServer) {
  CoRunner run;
  EchoServer echo(run.executor());
  auto listener = *net::TcpListener::Listen(run.executor(), Loopback(0));
  const uint16_t local = FreePort();
  // -s and -p name our listener as the server, while -b and -l say where ss-local takes SOCKS5
  // clients. The listener is bound first because its port is needed here.
  PeerProcess client({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(listener->LocalEndpoint().port()), "-b",
                  "127.0.0.1", "-l", std::to_string(local), "-k", std::string(kPassword), "-m", GetParam().method});
  ASSERT_TRUE(client.WaitForPort(local)) << client.Output();
  auto cipher = Cipher(GetParam().ours);
  ferrox::testing::Spawn(run.executor(), Serve(listener, cipher));
  run.Run([&]() -> Task<void> {
    auto tunnel = co_await SocksConnect(local, echo.Port());
    // ss-local sent the target address itself: only the payload goes through here.
    co_await test::ExpectEcho(tunnel, 3);
  }());
  // A failing Accept is the only way out of Serve's loop, and closing the listener causes it.
  listener->Close();
}

// simple-obfs in front of ss-server; our client speaks the disguise and then the AEAD codec.
class ObfsPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("ss-server");
    FERROX_REQUIRE_PROGRAM("obfs-server");
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, ObfsPeer, ::testing::Values("http", "tls"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(ObfsPeer, OurClientThroughObfsServer) {
  CoRunner run;
  EchoServer echo(run.executor());
  const uint16_t ss_port = FreePort();
  PeerProcess server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", std::string(kPassword), "-m",
                  "aes-256-gcm"});
  const uint16_t obfs_port = FreePort();
  PeerProcess obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs_port), "--obfs", GetParam(), "-r",
                "127.0.0.1:" + std::to_string(ss_port)});
  // Both ports are awaited: obfs-server can be listening while the ss-server it forwards to is not
  // yet up.
  ASSERT_TRUE(server.WaitForPort(ss_port)) << server.Output();
  ASSERT_TRUE(obfs.WaitForPort(obfs_port)) << obfs.Output();
  auto cipher = Cipher("aes-256-gcm");
  // The parameter is a `const char*`; as a std::string it is compared by content below, not by
  // pointer.
  const std::string mode = GetParam();
  // Several connections, so that the disguise's first write and first read each meet the server
  // in more than one way.
  for (size_t size : {size_t{1}, size_t{5000}, size_t{300000}}) {
    run.Run([&]() -> Task<void> {
      net::ConnPtr raw = co_await Dial(obfs_port);
      net::ConnPtr disguised;
      if (mode == "http") {
        disguised = std::make_shared<simple_obfs::HTTPObfs>(raw, "cdn.example.test", std::to_string(obfs_port));
      } else {
        disguised = std::make_shared<simple_obfs::TLSObfs>(raw, "cdn.example.test");
      }
      // The cipher wraps the disguise, which wraps the socket, so a write is encrypted first and
      // disguised second. The two servers undo the layers in the opposite order.
      co_await EchoThrough(cipher->StreamConn(disguised), echo.Port(), size);
    }());
  }
}

// v2ray's Shadowsocks, inbound and outbound.
const Peer kV2rayMethods[] = {
    {"aes-128-gcm", "aes-128-gcm"},
    {"aes-256-gcm", "aes-256-gcm"},
    {"chacha20-poly1305", "chacha20-ietf-poly1305"},
};

class V2rayPeer : public ::testing::TestWithParam<Peer> {
 protected:
  void SetUp() override {
    FERROX_REQUIRE_PROGRAM("v2ray");
  }
  std::string WriteConfig(const std::string& json) {
    // The process id keeps test processes that run side by side from overwriting each other's
    // file. Tests within one process reuse the path one after another.
    path_ = ::testing::TempDir() + "ferrox-v2ray-" + std::to_string(getpid()) + ".json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before v2ray is started on it.
    std::ofstream(path_) << json;
    return path_;
  }
  void TearDown() override {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
};
INSTANTIATE_TEST_SUITE_P(Methods, V2rayPeer, ::testing::ValuesIn(kV2rayMethods), ParamName);

TEST_P(V2rayPeer, OurClientThroughV2rayInbound) {
  CoRunner run;
  EchoServer echo(run.executor());
  const uint16_t port = test::FreePort();
  // fmt reads {{ and }} as literal braces; the single {} pairs take the port, the method and the
  // password in that order.
  auto config = WriteConfig(fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"shadowsocks",)"
      R"("settings":{{"method":"{}","password":"{}","network":"tcp"}}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
      port, GetParam().method, kPassword));
  PeerProcess v2ray({"v2ray", "-config", config});
  ASSERT_TRUE(v2ray.WaitForPort(port)) << v2ray.Output();
  auto cipher = Cipher(GetParam().ours);
  run.Run([&]() -> Task<void> { co_await EchoThrough(cipher->StreamConn(co_await Dial(port)), echo.Port()); }());
}

TEST_P(V2rayPeer, V2rayOutboundThroughOurServer) {
  CoRunner run;
  EchoServer echo(run.executor());
  auto listener = *net::TcpListener::Listen(run.executor(), Loopback(0));
  const uint16_t local = test::FreePort();
  // The dokodemo-door inbound forwards whatever it accepts to one fixed target, the echo. The
  // Shadowsocks outbound carries it to our listener, so the placeholders are local port, echo
  // port, listener port, method and password.
  auto config = WriteConfig(fmt::format(
      R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",)"
      R"("settings":{{"address":"127.0.0.1","port":{},"network":"tcp"}}}}],)"
      R"("outbounds":[{{"protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},)"
      R"("method":"{}","password":"{}"}}]}}}}]}})",
      local, echo.Port(), listener->LocalEndpoint().port(), GetParam().method, kPassword));
  PeerProcess v2ray({"v2ray", "-config", config});
  ASSERT_TRUE(v2ray.WaitForPort(local)) << v2ray.Output();
  ferrox::testing::Spawn(run.executor(), Serve(listener, Cipher(GetParam().ours)));
  run.Run([&]() -> Task<void> {
    // A bare connection is enough: v2ray already knows the target and sends its address to our
    // server itself.
    auto tunnel = co_await Dial(local);
    co_await test::ExpectEcho(tunnel, 11);
  }());
  listener->Close();
}

}  // namespace
}  // namespace ferrox::transport
