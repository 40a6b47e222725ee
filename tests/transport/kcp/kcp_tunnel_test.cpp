// The tunnel end to end over loopback UDP: our client against our server, against the kcptun
// server, and the kcptun client against our server; each for the ciphers, compression and error
// correction settings that change the bytes on the wire, and through a relay that loses packets.
// Everything goes through an echo and comes back compared.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "transport/kcp/tunnel.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::transport::kcp {
namespace {

namespace net = common::net;
using ferrox::testing::CoRunner;
using testing_ss::EchoServer;
using testing_ss::Loopback;

constexpr std::string_view kKey = "testkey";
constexpr int kParallel = 20;

struct Variant {
  const char* crypt;
  bool nocomp;
  int datashard;    // 0 with parityshard 0: error correction off (peers only)
  int parityshard;
  int smuxver;
  // The single big transfer, in MiB (the full 64 MiB on the peers' main variants only: the
  // sanitizer build moves about 1 MiB a second through the tunnel).
  size_t big_mib = 4;
};

std::string Name(const ::testing::TestParamInfo<Variant>& info) {
  const Variant& v = info.param;
  std::string s = fmt::format("{}_{}_fec{}_smux{}", v.crypt, v.nocomp ? "nocomp" : "snappy", v.parityshard, v.smuxver);
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

Config MakeConfig(const Variant& v) {
  Config c;
  c.key = kKey;
  c.crypt = v.crypt;
  c.nocomp = v.nocomp;
  c.datashard = v.datashard;
  c.parityshard = v.parityshard;
  c.smuxver = v.smuxver;
  return c;
}

// Peers turn error correction off with parityshard 0; our keys cannot (a zero is the default), so
// the session settings say it.
std::optional<SessionSettings> SessionFor(const Variant& v) {
  if (v.parityshard != 0) return std::nullopt;
  Config c = MakeConfig(v);
  c.FillDefaults();
  SessionSettings s = c.Session();
  s.data_shards = s.parity_shards = 0;
  return s;
}

std::vector<std::string> PeerFlags(const Variant& v) {
  std::vector<std::string> f = {"--key", std::string(kKey), "--crypt", v.crypt, "--ds", std::to_string(v.datashard),
                                "--ps", std::to_string(v.parityshard), "--smuxver", std::to_string(v.smuxver), "--quiet"};
  if (v.nocomp) f.push_back("--nocomp");
  return f;
}

uint16_t FreeUdpPort() {
  uint16_t port = 0;
  const int fd = test::BindLoopback(SOCK_DGRAM, port);
  if (fd >= 0) ::close(fd);
  return port;
}

asio::ip::udp::endpoint UdpLoopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

DialPacket DialTo(Executor ex, uint16_t port) {
  return [ex, port]() -> Task<Result<std::pair<net::PacketConnPtr, net::Addr>>> {
    auto pc = net::UdpConn::Listen(ex, UdpLoopback(0));
    if (!pc) co_return pc.error();
    co_return std::pair<net::PacketConnPtr, net::Addr>{*pc, net::UdpAddr(UdpLoopback(port))};
  };
}

Task<void> Echo(net::ConnPtr c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  c->Close();
}

// One big echo, then kParallel smaller ones at once, each on a stream of its own.
Task<void> EchoStreams(std::function<Task<Result<net::ConnPtr>>()> open, size_t big) {
  auto first = co_await open();
  EXPECT_TRUE(first) << first.error().Message();
  if (!first) co_return;
  co_await test::ExpectEcho(*first, 1, {}, big);
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kParallel; ++i) {
    ferrox::testing::Spawn(ex, [&open, i, done]() -> Task<void> {
      auto s = co_await open();
      EXPECT_TRUE(s);
      if (s) co_await test::ExpectEcho(*s, 100 + i, {}, 256 * 1024);
      ++*done;
    });
  }
  EXPECT_TRUE(co_await ferrox::testing::Eventually([done] { return *done == kParallel; }, std::chrono::seconds(60)));
}

// A UDP relay that loses every packet whose running number `drop` picks, both ways. The first
// sender is the client.
class LossyRelay {
 public:
  LossyRelay(Executor ex, uint16_t server_port, uint32_t percent) : state_(std::make_shared<State>()) {
    state_->server = UdpLoopback(server_port);
    state_->percent = percent;
    state_->conn = *net::UdpConn::Listen(ex, UdpLoopback(0));
    common::runtime::Spawn(ex, Run(state_), "lossy relay");
  }
  ~LossyRelay() { state_->conn->Close(); }
  uint16_t Port() const { return state_->conn->LocalAddr().Port(); }
  uint64_t Dropped() const { return state_->dropped; }

 private:
  // Shared with the relaying task, which may still resume with a datagram after the relay is gone.
  struct State {
    std::shared_ptr<net::UdpConn> conn;
    asio::ip::udp::endpoint server;
    uint32_t percent = 0;
    std::optional<net::Addr> client;
    uint64_t dropped = 0;
  };
  static Task<void> Run(std::shared_ptr<State> self) {
    std::vector<std::byte> buf(2048);
    const net::Addr server = net::UdpAddr(self->server);
    uint32_t seed = 12345;
    for (;;) {
      auto r = co_await self->conn->ReadFrom(buf);
      if (r.err) co_return;
      seed = seed * 1664525 + 1013904223;
      if ((seed >> 8) % 100 < self->percent) {
        ++self->dropped;
        continue;
      }
      const bool from_server = r.from.String() == server.String();
      if (!from_server && !self->client) self->client = r.from;
      co_await self->conn->WriteTo(std::span(buf).first(r.n), from_server ? *self->client : server);
    }
  }
  std::shared_ptr<State> state_;
};

class KcpOurs : public ::testing::TestWithParam<Variant> {};

TEST_P(KcpOurs, ClientAgainstServer) {
  CoRunner run;
  auto pc = *net::UdpConn::Listen(run.executor(), UdpLoopback(0));
  const uint16_t port = pc->LocalAddr().Port();
  Server server(MakeConfig(GetParam()));
  ferrox::testing::Spawn(run.executor(), [&]() -> Task<void> { co_await server.Serve(pc, Echo); });
  auto client = std::make_shared<Client>(MakeConfig(GetParam()));
  const auto dial = DialTo(run.executor(), port);
  run.Run(EchoStreams([&]() { return client->OpenStream(dial); }, GetParam().big_mib << 20), std::chrono::seconds(120));
  pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KcpOurs,
                         ::testing::Values(Variant{"aes", false, 10, 3, 1}, Variant{"none", true, 10, 3, 2},
                                           Variant{"null", true, 4, 2, 1}, Variant{"salsa20", false, 10, 3, 2},
                                           Variant{"aes-128-gcm", true, 10, 3, 1}, Variant{"xtea", true, 10, 3, 1}),
                         Name);

// The peer's variants: crypt none and aes, compression on and off, error correction on and off,
// both smux versions.
const Variant kPeerVariants[] = {
    {"aes", false, 10, 3, 1, 64}, {"none", true, 10, 3, 1}, {"none", false, 10, 3, 2}, {"aes", true, 10, 3, 2},
    {"aes", true, 10, 0, 1},      {"none", false, 10, 0, 1}, {"salsa20", false, 10, 3, 1}, {"tea", true, 10, 3, 1},
    {"xtea", true, 10, 3, 1},     {"blowfish", true, 10, 3, 1}, {"cast5", true, 10, 3, 1}, {"3des", true, 10, 3, 1},
    {"twofish", true, 10, 3, 1},  {"xor", true, 10, 3, 1}, {"aes-128", true, 10, 3, 1}, {"aes-192", true, 10, 3, 1},
};

class KcpPeer : public ::testing::TestWithParam<Variant> {};

TEST_P(KcpPeer, OurClientAgainstPeerServer) {
  FERROX_REQUIRE_PROGRAM("kcptun-server");
  CoRunner run;
  EchoServer echo(run.executor());
  const uint16_t port = FreeUdpPort();
  std::vector<std::string> argv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", port), "-t",
                                   fmt::format("127.0.0.1:{}", echo.Port())};
  for (auto& f : PeerFlags(GetParam())) argv.push_back(f);
  test::PeerProcess peer(argv);
  auto client = std::make_shared<Client>(MakeConfig(GetParam()), SessionFor(GetParam()));
  const auto dial = DialTo(run.executor(), port);
  run.Run(EchoStreams([&]() { return client->OpenStream(dial); }, GetParam().big_mib << 20), std::chrono::seconds(240));
}

TEST_P(KcpPeer, PeerClientAgainstOurServer) {
  FERROX_REQUIRE_PROGRAM("kcptun-client");
  CoRunner run;
  auto pc = *net::UdpConn::Listen(run.executor(), UdpLoopback(0));
  Server server(MakeConfig(GetParam()), SessionFor(GetParam()));
  ferrox::testing::Spawn(run.executor(), [&]() -> Task<void> { co_await server.Serve(pc, Echo); });
  const uint16_t local = test::FreePort();
  std::vector<std::string> argv = {"kcptun-client", "-l", fmt::format("127.0.0.1:{}", local), "-r",
                                   fmt::format("127.0.0.1:{}", pc->LocalAddr().Port())};
  for (auto& f : PeerFlags(GetParam())) argv.push_back(f);
  test::PeerProcess peer(argv);
  ASSERT_TRUE(peer.WaitForPort(local)) << peer.Output();
  auto open = [&]() -> Task<Result<net::ConnPtr>> {
    auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(local));
    if (!c) co_return c.error();
    co_return net::ConnPtr(*c);
  };
  run.Run(EchoStreams(open, GetParam().big_mib << 20), std::chrono::seconds(240));
  pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Variants, KcpPeer, ::testing::ValuesIn(kPeerVariants), Name);

// 5 % of the packets lost each way between the ends, with and without error correction.
TEST(KcpLoss, FivePercentLossStaysByteExact) {
  FERROX_REQUIRE_PROGRAM("kcptun-server");
  for (const Variant& v : {Variant{"aes", true, 10, 3, 1}, Variant{"none", false, 10, 0, 2}}) {
    SCOPED_TRACE(v.crypt);
    CoRunner run;
    EchoServer echo(run.executor());
    const uint16_t port = FreeUdpPort();
    std::vector<std::string> argv = {"kcptun-server", "-l", fmt::format("127.0.0.1:{}", port), "-t",
                                     fmt::format("127.0.0.1:{}", echo.Port())};
    for (auto& f : PeerFlags(v)) argv.push_back(f);
    test::PeerProcess peer(argv);
    LossyRelay relay(run.executor(), port, 5);
    auto client = std::make_shared<Client>(MakeConfig(v), SessionFor(v));
    const auto dial = DialTo(run.executor(), relay.Port());
    run.Run(EchoStreams([&]() { return client->OpenStream(dial); }, 8 << 20), std::chrono::seconds(240));
    EXPECT_GT(relay.Dropped(), 0u);
  }
}

TEST(KcpConfig, DefaultsPresetsAndRefusals) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.key, "pale-lime-kite");
  EXPECT_EQ(c.crypt, "aes");
  EXPECT_EQ(c.mode, "fast");
  EXPECT_EQ(std::tie(c.nodelay, c.interval, c.resend, c.nc, c.conn, c.autoexpire), std::make_tuple(0, 30, 2, 1, 1, 0));
  EXPECT_EQ(std::tie(c.datashard, c.parityshard, c.smuxver, c.keepalive), std::make_tuple(10, 3, 1, 10));

  struct Case {
    std::string mode, crypt;
    int smuxver, keepalive;
    std::tuple<int, int, int, int> timing;  // nodelay, interval, resend, nc
    std::string effective_crypt;
    int effective_smux;
    int timeout_s;
  };
  const Case cases[] = {
      {"manual", "sm4", 0, 0, {0, 50, 0, 0}, "aes", 1, 30},
      {"fast3", "AES", 3, 40, {1, 10, 2, 1}, "aes", 2, 120},
      {"normal", "salsa20", 2, 10, {0, 40, 2, 1}, "salsa20", 2, 30},
      {"Fast2", "xor", 1, 30, {0, 50, 0, 0}, "xor", 1, 90},
  };
  for (const auto& k : cases) {
    Config x;
    x.mode = k.mode;
    x.crypt = k.crypt;
    x.smuxver = k.smuxver;
    x.keepalive = k.keepalive;
    x.FillDefaults();
    EXPECT_EQ(std::tie(x.nodelay, x.interval, x.resend, x.nc), k.timing) << k.mode;
    EXPECT_EQ(x.crypt, k.effective_crypt) << k.crypt;
    EXPECT_EQ(x.smuxver, k.effective_smux);
    EXPECT_EQ(x.MuxOptions(true).keep_alive_timeout, std::chrono::seconds(k.timeout_s));
  }
  Config bad;
  bad.sndwnd = -1;
  EXPECT_TRUE(bad.Validate());
  bad = {};
  bad.conn = 70000;
  EXPECT_TRUE(bad.Validate());
  bad = {};
  bad.datashard = 250;
  bad.parityshard = 10;
  EXPECT_TRUE(bad.Validate());
  EXPECT_FALSE(Config{}.Validate());
}

// With three sessions, opens take them in turn; a failed dial leaves the next open on the same slot.
TEST(KcpClient, SlotsInTurnAndFailedDialRetriesTheSlot) {
  CoRunner run;
  auto pc = *net::UdpConn::Listen(run.executor(), UdpLoopback(0));
  Server server(MakeConfig({"none", true, 10, 3, 1}));
  ferrox::testing::Spawn(run.executor(), [&]() -> Task<void> { co_await server.Serve(pc, Echo); });
  Config cc = MakeConfig({"none", true, 10, 3, 1});
  cc.conn = 3;
  auto client = std::make_shared<Client>(cc);
  int dials = 0;
  bool fail_next = false;
  const auto ok = DialTo(run.executor(), pc->LocalAddr().Port());
  DialPacket dial = [&]() -> Task<Result<std::pair<net::PacketConnPtr, net::Addr>>> {
    ++dials;
    if (std::exchange(fail_next, false)) co_return Error::New("dial refused");
    co_return co_await ok();
  };
  run.Run([&]() -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      if (i == 1) {
        fail_next = true;
        EXPECT_FALSE(co_await client->OpenStream(dial));
      }
      auto s = co_await client->OpenStream(dial);
      EXPECT_TRUE(s);
      if (!s) co_return;
      co_await test::ExpectEcho(*s, i, {}, 1000);
    }
    EXPECT_EQ(dials, 4);  // three sessions and the failed dial; the fourth open reuses slot 0
  }(), std::chrono::seconds(60));
  pc->Close();
}

}  // namespace
}  // namespace ferrox::transport::kcp
