// VMess against v2ray 4.34 both ways, at the codec's level: our client into v2ray's server for
// every security in both header forms, v2ray's client into our server side; every stream a
// 64 MiB echo compared byte for byte.
#include "common/net/relay.hpp"
#include "support/v2ray_vmess.hpp"
#include "transport/shadowsocks_support.hpp"
#include "base/process_clock.hpp"
#include "transport/vmess/client.hpp"
#include "transport/vmess/server.hpp"

namespace ferrox::transport::vmess {
namespace {

using namespace testing_ss;
using ferrox::testing::CoRunner;
using test::V2ray;

// Runs echo traffic between this project's VMess code and a real v2ray process over loopback TCP,
// once with each end as the client. In the first half our client dials v2ray's server, which
// connects on to a local echo server. In the second half v2ray's client dials Serve, which hands
// each accepted connection to ServeOne to decode the request and relay it to the echo server. A
// test first starts its listeners and waits for v2ray's port, since a dial made earlier would be
// refused. The large echo size is 64 << 20 = 67,108,864 bytes.
constexpr size_t kBig = 64 << 20;

// alter_id picks the header form: 0 gives the AEAD header, 4 the legacy one. The same number goes
// to v2ray's configuration and to our client, because both ends have to agree on it.
struct Security {
  const char* name;
  int alter_id;
};
const Security kSecurities[] = {
    {"aes-128-gcm", 0}, {"chacha20-poly1305", 0}, {"none", 0}, {"zero", 0}, {"aes-128-cfb", 0},
    {"aes-128-gcm", 4}, {"chacha20-poly1305", 4}, {"none", 4}, {"zero", 4}, {"aes-128-cfb", 4},
};
// gtest takes only letters, digits and underscores in a parameter name and needs the names to be
// unique. {"aes-128-gcm", 4} becomes aes_128_gcm_legacy, and the suffix keeps it apart from the
// same security with alter_id 0.
std::string SecurityName(const ::testing::TestParamInfo<Security>& info) {
  std::string s = std::string(info.param.name) + (info.param.alter_id ? "_legacy" : "_aead");
  for (char& c : s) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

class VmessV2rayServer : public ::testing::TestWithParam<Security> {
 protected:
  void SetUp() override { FERROX_REQUIRE_PROGRAM("v2ray"); }
};
INSTANTIATE_TEST_SUITE_P(Securities, VmessV2rayServer, ::testing::ValuesIn(kSecurities), SecurityName);

// Dials on the executor of the awaiting coroutine, so the connection runs where its caller does.
Task<net::ConnPtr> Dial(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(port));
  EXPECT_TRUE(c.has_value());
  co_return *c;
}

TEST_P(VmessV2rayServer, OurClientEchoesThroughIt) {
  CoRunner run;
  EchoServer echo(run.executor());
  const uint16_t port = test::FreePort();
  V2ray v2ray(V2ray::Server(port, GetParam().alter_id));
  ASSERT_TRUE(v2ray.process().WaitForPort(port)) << v2ray.process().Output();
  // The unpadded round echoes 100,000 bytes and the padded one 64 MiB, both through the same v2ray
  // process but with a client of their own.
  for (bool padding : {false, true}) {
    auto client = *Client::New(test::kVmessTestUser, GetParam().name, GetParam().alter_id, {.global_padding = padding});
    const auto target = net::Addr::Tcp({net::IPAddr::V4(127, 0, 0, 1), echo.Port()});
    // The closure is a temporary that lives to the end of this statement. Run blocks until the
    // task is done, so the captured references stay valid throughout.
    run.Run(
        [&]() -> Task<void> {
          co_await test::ExpectEcho(client->Open(co_await Dial(port), Command::kTCP, target), 7, {}, padding ? kBig : 100000);
        }(),
        std::chrono::seconds(120));
  }
}

// v2ray's server judges our clock against its 120 s window: an AEAD header 130 s off is refused
// (nothing comes back), one 110 s off is served (margins for the second boundaries of both clocks
// and a slow machine between stamping and checking); and 70,000 one-chunk writes take the chunk
// counter past its wrap, which v2ray follows.
TEST(VmessV2rayEdges, TimeWindowAndCounterWrap) {
  FERROX_REQUIRE_PROGRAM("v2ray");
  CoRunner run;
  EchoServer echo(run.executor());
  const uint16_t port = test::FreePort();
  V2ray v2ray(V2ray::Server(port, 0));
  ASSERT_TRUE(v2ray.process().WaitForPort(port)) << v2ray.process().Output();
  const auto target = net::Addr::Tcp({net::IPAddr::V4(127, 0, 0, 1), echo.Port()});
  for (int offset : {-130, 130, -110, 110}) {
    // Shifts only our client's clock: offset -130 stamps the header 130 s in the past, while v2ray
    // goes by the real time.
    auto client = *Client::New(test::kVmessTestUser, "aes-128-gcm", 0,
                               {.now = [offset] { return Time::FromUnix(ProcessNow().Unix() + offset); }});
    const bool served = run.Run([&]() -> Task<bool> {
      auto c = client->Open(co_await Dial(port), Command::kTCP, target);
      // The write succeeds even for a header that will be refused, because the refusal happens
      // later at the far end. Only the read below tells the two outcomes apart.
      EXPECT_FALSE((co_await c->Write("ping")).err);
      // A refused header brings nothing back, so the deadline bounds the wait for the echo at 5 s.
      c->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(5)));
      std::array<std::byte, 4> back;
      auto r = co_await ReadFull(*c, back);
      c->Close();
      co_return !r.err;
    }());
    EXPECT_EQ(served, std::abs(offset) <= 120) << offset;
  }

  auto client = *Client::New(test::kVmessTestUser, "chacha20-poly1305", 0, {.global_padding = true});
  run.Run(
      [&]() -> Task<void> {
        auto c = client->Open(co_await Dial(port), Command::kTCP, target);
        constexpr size_t kChunks = 70000;
        // Three bytes a chunk, 210,000 in all. The counter has 16 bits and wraps after 65,536
        // chunks, which leaves 4,464 chunks to be sent past the wrap.
        const auto payload = RandomPayload(3 * kChunks, 4);
        std::vector<std::byte> back(payload.size());
        using namespace asio::experimental::awaitable_operators;
        auto write = [&]() -> Task<void> {
          for (size_t i = 0; i < kChunks; ++i) {
            if ((co_await c->Write(std::span(payload).subspan(3 * i, 3))).err) co_return;
          }
        };
        auto read = [&]() -> Task<void> { EXPECT_FALSE((co_await ReadFull(*c, back)).err); };
        // Writing and reading have to overlap: with nobody reading the echo, the buffers along the
        // way could fill up and stall the writes. Both closures are named locals, so they outlive
        // the coroutines made from them.
        co_await (write() && read());
        EXPECT_TRUE(back == payload);
        c->Close();
      }(),
      std::chrono::seconds(180));
}

// Our server side as a test serves it: the request, then a relay to the destination it names.
Task<void> ServeOne(net::ConnPtr accepted, std::shared_ptr<Validator> validator) {
  auto r = co_await ReadRequest(*accepted, *validator);
  if (auto* failure = std::get_if<RequestFailure>(&r)) {
    accepted->Close();
    co_return;
  }
  // req refers into r, which stays in this coroutine's frame until the relay has ended.
  const Request& req = std::get<Request>(r);
  auto conn = Accept(accepted, req);
  const auto* ip = req.header.destination.IP();
  EXPECT_NE(ip, nullptr);
  // Only the port of the requested destination is used and the host is always loopback, where the
  // echo server listens.
  auto target = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, Loopback(ip->port));
  EXPECT_TRUE(target.has_value());
  if (!target) co_return;
  co_await net::Relay(conn, *target);
}

// Both parameters are shared pointers taken by value, so the detached coroutine keeps the listener
// and the validator alive by itself. A failed accept ends the loop.
Task<void> Serve(std::shared_ptr<net::TcpListener> listener, std::shared_ptr<Validator> validator) {
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) co_return;
    // Spawned rather than awaited, so a long relay doesn't hold up the next accept.
    ferrox::testing::Spawn(co_await asio::this_coro::executor, ServeOne(*accepted, validator));
  }
}

struct V2rayClientCase {
  const char* name;
  int alter_id;
};
// With "auto" v2ray picks the cipher itself, so our side has to go by the security named in the
// request.
const V2rayClientCase kV2rayClients[] = {
    {"aes-128-gcm", 0}, {"chacha20-poly1305", 0}, {"none", 0}, {"auto", 0},
    {"aes-128-gcm", 4}, {"chacha20-poly1305", 4},
};
class VmessV2rayClient : public ::testing::TestWithParam<V2rayClientCase> {
 protected:
  void SetUp() override { FERROX_REQUIRE_PROGRAM("v2ray"); }
};
// Follows the naming rule of SecurityName; the lambda is generic because the parameter type
// differs.
INSTANTIATE_TEST_SUITE_P(Securities, VmessV2rayClient, ::testing::ValuesIn(kV2rayClients),
                         [](const auto& info) {
                           std::string s = std::string(info.param.name) + (info.param.alter_id ? "_legacy" : "_aead");
                           for (char& c : s) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return s;
                         });

TEST_P(VmessV2rayClient, EchoesThroughOurServerSide) {
  CoRunner run;
  EchoServer echo(run.executor());
  auto listener = *net::TcpListener::Listen(run.executor(), Loopback(0));
  // One user with alter_id 4 serves the whole suite, so the same validator has to recognise AEAD
  // headers (cases with 0) as well as legacy ones (cases with 4).
  auto validator = std::make_shared<Validator>(std::vector<User>{{"alice", std::string(test::kVmessTestUser), 4}});
  ferrox::testing::Spawn(run.executor(), Serve(listener, validator));
  const uint16_t local = test::FreePort();
  // Port 0 above let the system choose the listener's port, so it is read back here for v2ray's
  // configuration.
  V2ray v2ray(V2ray::Client(local, echo.Port(), listener->LocalEndpoint().port(), GetParam().alter_id,
                            GetParam().name));
  ASSERT_TRUE(v2ray.process().WaitForPort(local)) << v2ray.process().Output();
  // The test speaks plain TCP to v2ray's local port. v2ray wraps the stream in VMess towards our
  // listener and names the echo port as the destination.
  run.Run([&]() -> Task<void> { co_await test::ExpectEcho(co_await Dial(local), 9, {}, kBig); }(),
          std::chrono::seconds(120));
  listener->Close();
}

}  // namespace
}  // namespace ferrox::transport::vmess
