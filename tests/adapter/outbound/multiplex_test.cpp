// The multiplex wrapper: what the parser wraps and what the wrapper shows of itself, and streams
// and datagrams through a Shadowsocks proxy wrapped in it, to our own Shadowsocks server (which
// serves the sessions) and echoes behind it, for each flavour with and without padding.
#include "adapter/outbound/multiplex.hpp"

#include <gtest/gtest.h>

#include "adapter/parser.hpp"
#include "common/yaml/value.hpp"
#include "listener/fixture.hpp"
#include "listener/shadowsocks_fixture.hpp"
#include "support/adapter_dial.hpp"
#include "support/stream_echo.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/mux/stream_request.hpp"
#include "tunnel/statistic/manager.hpp"

namespace ferrox::adapter::outbound {
namespace {

using ferrox::testing::CoRunner;
using namespace asio::experimental::awaitable_operators;

// Uses EXPECT because gtest's ASSERT macros return without a value and cannot stand in a function
// that returns one. A refused entry is recorded as a failure and gives nullptr, so callers test
// the result before using it.
constant::ProxyPtr ParseYaml(const std::string& yaml) {
  auto v = common::yaml::Parse(yaml);
  EXPECT_TRUE(v) << yaml;
  auto p = ParseProxy(*v);
  EXPECT_TRUE(p) << yaml << ": " << p.error().Message();
  return p ? *p : nullptr;
}

TEST(MultiplexWrapper, WrapsOnlyEnabledBlocksAndShowsTheWrappedProxy) {
  // The mapping is left open on purpose; each case's rest adds its keys, if any, and the closing
  // brace.
  const std::string head = "{name: s, type: socks5, server: 127.0.0.1, port: 1080";
  const struct {
    std::string rest;
    bool wrapped;
    // The entry has no udp key, so the bare proxy is expected to report no UDP. The wrapper
    // reports it unless only-tcp is set.
    bool udp;
  } cases[] = {
      {"}", false, false},
      {", smux: {enabled: false, protocol: smux}}", false, false},
      {", smux: {protocol: yamux}}", false, false},
      {", smux: true}", false, false},  // not a mapping: ignored
      {", smux: {enabled: true}}", true, true},  // an empty flavour is h2mux
      {", smux: {enabled: true, protocol: smux, padding: true, max-streams: 4}}", true, true},
      {", smux: {enabled: true, protocol: yamux, only-tcp: true}}", true, false},
  };
  for (const auto& c : cases) {
    auto p = ParseYaml(head + c.rest);
    if (!p) continue;
    EXPECT_EQ(p->ProxyInfo().SMUX, c.wrapped) << c.rest;
    EXPECT_EQ(p->SupportUDP(), c.udp) << c.rest;
    // The type, name and address must be the wrapped proxy's in every case; the SMUX flag and UDP
    // support are what tell a wrapped one apart.
    EXPECT_EQ(p->Type(), constant::AdapterType::kSocks5) << c.rest;
    EXPECT_EQ(p->Name(), "s") << c.rest;
    EXPECT_EQ(p->Addr(), "127.0.0.1:1080") << c.rest;
  }
}

struct Flavour {
  const char* protocol;
  bool padding;
};
class MultiplexedShadowsocks : public ::testing::TestWithParam<Flavour> {};
INSTANTIATE_TEST_SUITE_P(Flavours, MultiplexedShadowsocks,
                         ::testing::Values(Flavour{"smux", false}, Flavour{"smux", true}, Flavour{"yamux", false},
                                           Flavour{"yamux", true}, Flavour{"h2mux", false}, Flavour{"h2mux", true}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names and
                           // needs them to be unique, so the suffix separates the two variants of
                           // each protocol.
                           return std::string(info.param.protocol) + (info.param.padding ? "_padded" : "");
                         });

TEST_P(MultiplexedShadowsocks, StreamsAndDatagramsThroughOurServer) {
  auto tunnel = listener::testing::DirectTunnel();
  auto record = listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false);
  // The server follows the padding parameter just as the client entry below does, so the two sides
  // agree in every variant.
  record.MuxOption.Padding = GetParam().padding;  // then a client without padding is refused
  auto server = listener::shadowsocks::New(tunnel, {}, record);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  // The server was asked for port 0, so the port it really got has to be read back before the
  // client entry can be written.
  const uint16_t port = listener::testing::PortsOf(**server).tcp;
  // Doubled braces are fmt's escape for the literal braces of the YAML mapping; the single pairs
  // are filled in.
  auto proxy = ParseYaml(fmt::format(
      "{{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: '{}', "
      "smux: {{enabled: true, protocol: {}, padding: {}, max-connections: 2, max-streams: 3}}}}",
      port, listener::testing::kPassword, GetParam().protocol, GetParam().padding));
  ASSERT_TRUE(proxy);
  CoRunner run;
  transport::testing_ss::EchoServer echo(run.executor());
  transport::testing_ss::UdpEcho udp_echo(run.executor());
  // The lambda captures by reference and its coroutine uses those captures through the closure,
  // which lives until the end of this full expression. Run therefore has to finish the coroutine
  // before it returns.
  run.Run([&]() -> Task<void> {
    const auto dest = test::Dest(fmt::format("127.0.0.1:{}", echo.Port()));
    std::vector<common::net::ConnPtr> conns;
    // Six is max-connections 2 times max-streams 3 from the entry. All six streams stay open
    // together in conns, so later dials cannot reuse the place of a closed one.
    for (int i = 0; i < 6; ++i) {
      auto c = co_await proxy->DialContext(context::Context::Background(), dest);
      // Failures are checked with EXPECT and then co_return, because the ASSERT macros contain a
      // plain return, which a coroutine does not allow.
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      conns.push_back(*c);
    }
    // The && operators run the echoes concurrently, so data of different streams is in flight at
    // the same time; awaiting them one after another would not test that.
    co_await (test::ExpectEcho(conns[0], 1) && test::ExpectEcho(conns[1], 2) && test::ExpectEcho(conns[2], 3) &&
              test::ExpectEcho(conns[3], 4) && test::ExpectEcho(conns[4], 5) && test::ExpectEcho(conns[5], 6));
    auto pc = co_await proxy->ListenPacketContext(
        context::Context::Background(), test::Dest(fmt::format("127.0.0.1:{}", udp_echo.Port()), constant::NetWork::kUDP));
    EXPECT_TRUE(pc) << pc.error().Message();
    if (!pc) co_return;
    // The sizes run from one byte to 65507, the largest UDP payload over IPv4: 65535 less 20 bytes
    // of IP header and 8 of UDP header.
    for (size_t size : {size_t{1}, size_t{1400}, size_t{65507}}) {
      auto d = co_await test::RoundTrip(*pc, std::string(size, 'u'), test::LoopbackUdp(udp_echo.Port()));
      EXPECT_EQ(d.data.size(), size);
      // The reply must name the echo server as its source, so the datagram's address has to
      // survive the way back through the session and not just its data.
      EXPECT_EQ(d.from, fmt::format("127.0.0.1:{}", udp_echo.Port()));
    }
    (*pc)->Close();
  }(), std::chrono::seconds(60));
  proxy->Adapter()->Close();
  listener::testing::CloseAndWait(*server);
}

// With `statistic` the session's carrier (a connection of the wrapped proxy to the session
// destination) is listed among the tracked connections while it lives; without, it is not.
TEST(MultiplexWrapper, StatisticListsTheCarrier) {
  auto tunnel = listener::testing::DirectTunnel();
  auto server = listener::shadowsocks::New(tunnel, {}, listener::testing::Record("aes-128-gcm", "127.0.0.1:0", false));
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const uint16_t port = listener::testing::PortsOf(**server).tcp;
  CoRunner run;
  transport::testing_ss::EchoServer echo(run.executor());
  // Counts in the process-wide default manager, so a carrier left open by anything else in this
  // process would be counted as well.
  auto carriers = [] {
    int n = 0;
    tunnel::statistic::DefaultManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
      // The host filter leaves out other tracked connections, such as those to the echo server's
      // address.
      if (t->Info()->Metadata->Host == transport::mux::kSessionDestination) ++n;
      return true;
    });
    return n;
  };
  // The pass without statistic comes second, so it would also show a carrier of the first pass
  // that was still listed after its proxy was closed.
  for (bool statistic : {false, true}) {
    SCOPED_TRACE(statistic ? "statistic" : "no statistic");
    auto proxy = ParseYaml(fmt::format(
        "{{name: ss, type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, password: '{}', "
        "smux: {{enabled: true, protocol: smux, statistic: {}}}}}",
        port, listener::testing::kPassword, statistic));
    ASSERT_TRUE(proxy);
    run.Run([&]() -> Task<void> {
      auto c = co_await proxy->DialContext(context::Context::Background(),
                                           test::Dest(fmt::format("127.0.0.1:{}", echo.Port())));
      EXPECT_TRUE(c) << c.error().Message();
      if (!c) co_return;
      co_await test::ExpectEcho(*c, 9);
      // Counted after the echo and before the stream is closed: by then data has passed through
      // the session, so its carrier must exist, and the stream still uses it.
      EXPECT_EQ(carriers(), statistic ? 1 : 0);
      (*c)->Close();
    }(), std::chrono::seconds(60));
    // Ends this pass's proxy before the next one is made; the server is shared by both passes and
    // closes after the loop.
    proxy->Adapter()->Close();
  }
  listener::testing::CloseAndWait(*server);
}

}  // namespace
}  // namespace ferrox::adapter::outbound
