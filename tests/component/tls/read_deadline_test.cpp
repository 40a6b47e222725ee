// A read deadline that passes ends that read only: the stream reads on once the deadline moves
// (the tunnel's first-byte wait puts a short one on every inbound, TLS ones included).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "component/tls/stream.hpp"
#include "support/test_ca.hpp"
#include "tls_fixture.hpp"

namespace ferrox::component::tls {
namespace {

TEST(TlsReadDeadline, PassedDeadlineLeavesTheStreamUsable) {
  asio::io_context ioc;
  test::TestCA ca;
  auto server_cfg = std::make_shared<Config>();
  server_cfg->certificates.push_back(ca.KeyPairOf(ca.IssueLeaf()));
  auto client_cfg = std::make_shared<Config>();
  client_cfg->server_name = "localhost";
  client_cfg->insecure_skip_verify = true;
  auto [a, b] = test::ConnectedPair(ioc);
  StreamPtr client = *Stream::Client(a, client_cfg);
  StreamPtr server = *Stream::Server(b, server_cfg);

  auto run = [](StreamPtr client, StreamPtr server) -> Task<std::string> {
    auto shake = [](StreamPtr s) -> Task<void> { co_await s->Handshake(); };
    using namespace asio::experimental::awaitable_operators;
    co_await (shake(client) && shake(server));
    std::array<std::byte, 64> buf;
    server->SetReadDeadline(common::net::DeadlineAfter(std::chrono::milliseconds(20)));
    IoResult timed_out = co_await server->Read(buf);
    EXPECT_TRUE(timed_out.err.IsTimeout()) << timed_out.err.Message();
    server->SetReadDeadline(common::net::kNoDeadline);
    const std::string_view hello = "after the deadline";
    EXPECT_FALSE((co_await client->Write(std::as_bytes(std::span(hello.data(), hello.size())))).err);
    IoResult r = co_await server->Read(buf);
    EXPECT_FALSE(r.err) << r.err.Message();
    co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n);
  };
  EXPECT_EQ(test::RunFor(ioc, run(client, server)), "after the deadline");
}

}  // namespace
}  // namespace ferrox::component::tls
