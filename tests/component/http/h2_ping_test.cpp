// Keep-alive probes of our HTTP/2 client: a server that answers PINGs keeps a quiet session usable
// probe after probe; a peer that has stopped answering loses the session within the ping bound,
// and the request waiting on it fails instead of hanging.
#include <gtest/gtest.h>

#include "common/net/tcp_listener.hpp"
#include "component/http/h2_connector.hpp"
#include "component/http/server.hpp"
#include "fixture.hpp"
#include "support/co_run.hpp"
#include "support/h2_front.hpp"

namespace ferrox::component::http {
namespace {

// With one second between probes and one to answer, a silent peer is given up after about two
// seconds, far inside the 60 second bound of the tests.
constexpr detail::H2Session::ClientLimits kProbing{.ping_interval = std::chrono::seconds(1),
                                                   .ping_timeout = std::chrono::seconds(1)};

asio::ip::tcp::endpoint PingLoopback() { return {asio::ip::make_address("127.0.0.1"), 0}; }

TEST(H2Ping, AnsweringServerKeepsTheSession) {
  ferrox::testing::http::IoThread io;
  auto server = Server::New([](Request) -> Task<Response> { co_return TextResponse(404, "none"); }, ServerOptions{});
  auto listener = *common::net::TcpListener::Listen(io.executor(), PingLoopback());
  ferrox::testing::Spawn(io.executor(), server->Serve(listener));
  H2Connector connector(test::LoopbackDial(listener->LocalEndpoint().port()), nullptr, "example.test", kProbing);
  io.Await(
      [&]() -> Task<bool> {
        auto session = co_await connector.Session(nullptr);
        EXPECT_TRUE(session) << session.error().Message();
        if (!session) co_return false;
        // Two answers, not one, show that probing goes on after the first has been answered.
        auto probed = [s = *session] { return s->PingsAnswered() >= 2; };
        EXPECT_TRUE(co_await ferrox::testing::Eventually(probed, std::chrono::seconds(30)));
        EXPECT_TRUE((*session)->Usable());
        auto reply =
            co_await (*session)->RoundTrip(context::Context::Background(), Request{}, "https", "example.test", "/");
        // The handler's 404 is a real answer from the server, so it proves that the session still
        // carries requests after the probes.
        EXPECT_TRUE(reply && reply->status == 404u);
        co_return true;
      }(),
      std::chrono::seconds(60));
  // The client goes first, so the session is ended from its own side.
  connector.Close();
  server->Close();
}

// The TCP connection stays open throughout, so neither a close nor a reset tells the client that
// its peer is gone; only the unanswered probe can.
TEST(H2Ping, SilentPeerEndsTheSession) {
  ferrox::testing::http::IoThread io;
  // Takes the connection and everything sent on it, and never says a word.
  auto silent = *common::net::TcpListener::Listen(io.executor(), PingLoopback());
  // The listener is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while the closure is gone once this statement ends.
  ferrox::testing::Spawn(io.executor(), [](std::shared_ptr<common::net::TcpListener> l) -> Task<void> {
    auto conn = co_await l->Accept();
    if (!conn) co_return;
    std::vector<std::byte> buf(4096);
    // Reading on keeps the client's writes from stalling; the loop ends when the client drops the
    // connection.
    while (!(co_await (*conn)->Read(buf)).err) {
    }
    (*conn)->Close();
  }(silent));
  H2Connector connector(test::LoopbackDial(silent->LocalEndpoint().port()), nullptr, "example.test", kProbing);
  io.Await(
      [&]() -> Task<bool> {
        auto session = co_await connector.Session(nullptr);
        EXPECT_TRUE(session) << session.error().Message();
        if (!session) co_return false;
        Request get;
        get.method = "GET";
        // Opening succeeds, as sending a request head needs no word from the peer. The wait, and
        // so the failure, belongs to ResponseHead.
        auto channel = co_await (*session)->OpenStream(get, "https", "example.test", "/");
        EXPECT_TRUE(channel);
        if (!channel) co_return false;
        auto head = co_await (*channel)->ResponseHead();
        EXPECT_FALSE(head);
        EXPECT_FALSE((*session)->Usable());
        // Zero answers confirm that the session was lost without any probe having succeeded.
        EXPECT_EQ((*session)->PingsAnswered(), 0u);
        co_return true;
      }(),
      std::chrono::seconds(60));
  connector.Close();
  silent->Close();
}

}  // namespace
}  // namespace ferrox::component::http
