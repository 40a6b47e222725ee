// A Trojan request with the multiplex command: the rest of the connection is an smux session whose
// streams each carry a short request (command and destination, no key, no line end). Streams to an
// echo run side by side; a stream that asks for multiplexing again is closed.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "component/tls/stream.hpp"
#include "listener/fixture.hpp"
#include "listener/inbound/trojan.hpp"
#include "listener/protocol_fixture.hpp"
#include "support/co_run.hpp"
#include "support/stream_echo.hpp"
#include "transport/mux/session.hpp"
#include "transport/mux/smux.hpp"
#include "transport/shadowsocks_support.hpp"
#include "transport/socks5/socks5.hpp"
#include "transport/trojan/trojan.hpp"

namespace ferrox::listener {
namespace {

namespace net = common::net;
namespace mux = transport::mux;
namespace trojan = transport::trojan;
using ferrox::testing::CoRunner;

constexpr std::string_view kMuxPassword = "multiplexed horse";

// A stream's own request: the command and the destination.
std::vector<std::byte> StreamRequest(uint8_t command, uint16_t port) {
  std::vector<std::byte> out{std::byte{command}};
  const auto addr = transport::socks5::ParseAddr(fmt::format("127.0.0.1:{}", port));
  out.insert(out.end(), addr.AsBytes().begin(), addr.AsBytes().end());
  return out;
}

// Opens the session: TLS, the key, the multiplex command, then smux streams over the same stream.
Task<mux::SessionPtr> OpenSession(uint16_t port) {
  auto tcp = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, transport::testing_ss::Loopback(port));
  EXPECT_TRUE(tcp.has_value());
  if (!tcp) co_return nullptr;
  auto cfg = std::make_shared<component::tls::Config>();
  cfg->server_name = "localhost";
  cfg->insecure_skip_verify = true;
  auto tls = *component::tls::Stream::Client(*tcp, cfg);
  const auto head = trojan::Header(trojan::Key(kMuxPassword), trojan::kCommandMux,
                                   transport::socks5::ParseAddr("127.0.0.1:0"));
  EXPECT_FALSE((co_await tls->Write(head)).err);
  co_return mux::Session::Start(tls, std::make_unique<mux::SmuxCodec>(mux::SmuxOptions{.version = 1}),
                                {.client = true});
}

TEST(TrojanServer, MultiplexCommandServesStreams) {
  ServerCerts certs;
  auto l = inbound::trojan::Listener::New(testing::DirectTunnel(), {},
                                          testing::OneUserRecord<config::TrojanServer>(certs, "alice", kMuxPassword));
  ASSERT_TRUE(l) << l.error().Message();
  CoRunner run;
  transport::testing_ss::EchoServer echo(run.executor());
  run.Run([&]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    auto session = co_await OpenSession((*l)->AddrList().at(0).Port());
    if (!session) co_return;
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await session->Open();
      EXPECT_TRUE(s) << s.error().Message();
      if (!s) co_return;
      streams.push_back(*s);
    }
    co_await (test::ExpectEcho(streams[0], 1, StreamRequest(trojan::kCommandTCP, echo.Port())) &&
              test::ExpectEcho(streams[1], 2, StreamRequest(trojan::kCommandTCP, echo.Port()), 1 << 20));

    // Multiplexing inside a stream is refused: the stream ends without a byte.
    auto nested = streams[2];
    EXPECT_FALSE((co_await nested->Write(StreamRequest(trojan::kCommandMux, echo.Port()))).err);
    nested->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
    std::array<std::byte, 16> buf;
    IoResult r = co_await nested->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err && !r.err.IsTimeout()) << r.err.Message();
    session->Close();
  }(), std::chrono::seconds(60));
  testing::CloseAndWait(*l);
}

}  // namespace
}  // namespace ferrox::listener
