// The CONNECT-IP set-up against a responder on our HTTP/3 server: the request it sees (protocol,
// capsule protocol, an empty User-Agent, path and query), the routes advertised on the stream, IP
// packets as datagrams both ways, the settings the client sends, and the refusals by status, by URI
// template and by a service that does not know our certificate.
#include <gtest/gtest.h>

#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"
#include "support/test_ca.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque/connect.hpp"
#include "transport/quic/test_verifier.hpp"

namespace ferrox::transport::masque {
namespace {

namespace http = component::http;
namespace net = common::net;
using ferrox::testing::CoRunner;
using namespace std::string_literals;

// The start of an IPv4 header and some bytes: the NULs must travel too.
const std::string kPacket = "E\x00\x00\x14 an IP packet"s;

std::shared_ptr<net::UdpConn> MasqueUdp(const Executor& ex) {
  return *net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

struct Seen {
  std::string head;    // protocol, target, capsule protocol and user agent as the responder saw them
  std::string routes;  // the first capsule's routes, as text
  std::string settings;  // the client's SETTINGS parameters beyond the ones HTTP/3 itself acts on
};

// Answers `status`, reads the first capsule, then echoes IP datagrams.
http::H3ServerOptions Responder(unsigned status, Seen& seen) {
  http::H3ServerOptions o;
  o.h3.datagrams = true;
  o.h3.connect_protocol = true;
  o.handler = [](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); };
  o.stream_handler = [status, &seen](http::Request r, http::H3ExchangePtr ex) -> Task<void> {
    seen.head = fmt::format("{} {} {} capsule={} ua=[{}]/{}", ex->Protocol(), r.authority, r.target,
                            r.headers.Get("capsule-protocol").value_or("-"), r.headers.Get("user-agent").value_or("-"),
                            r.headers.Count("user-agent"));
    if (auto peer = co_await ex->PeerSettings()) {
      for (const auto& s : peer->others) seen.settings += fmt::format("{:#x}={} ", s.id, s.value);
    }
    co_await ex->Respond(http::Response{.status = status});
    std::vector<std::byte> in;
    std::array<std::byte, 512> buf;
    for (;;) {
      auto step = DecodeCapsule(in);
      if (step && step->capsule) {
        auto routes = DecodeRoutes(step->capsule->value);
        if (routes) {
          for (const auto& route : *routes) {
            seen.routes += fmt::format("{}-{}/{} ", route.start.String(), route.end.String(), route.protocol);
          }
        }
        break;
      }
      auto n = co_await ex->Read(buf);
      if (n.err) co_return;
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n.n));
    }
    for (;;) {
      auto d = co_await ex->ReceiveDatagram();
      if (!d) co_return;
      co_await ex->SendDatagram(*d);
    }
  };
  return o;
}

struct Outcome {
  std::string error;   // empty: the tunnel opened
  std::string packet;  // what came back for a packet sent through it
  std::string too_big;  // the reply to an oversized packet: ICMP type, code, and whether its MTU fits
};

// The service of a refused client: it ends each connection once the client's HTTP/3 streams
// arrive, with the code a refused certificate gives. Or, `silent`, a service that never speaks
// HTTP/3 at all and keeps the connection open.
Task<void> RefuseEveryone(quic::ServerPtr server, bool silent) {
  std::vector<quic::ConnectionPtr> held;
  for (;;) {
    auto conn = co_await server->Accept();
    if (!conn) co_return;
    (void)co_await (*conn)->AcceptStream();
    if (silent) {
      held.push_back(*conn);
    } else {
      (*conn)->Close(0x131);
    }
  }
}

// `status` 0: the service refuses the client instead of answering; 1: it never answers, and the
// dial's context ends the wait.
Outcome Connect(unsigned status, const std::string& uri, Seen& seen) {
  CoRunner run;
  test::TestCA ca;
  auto leaf = ca.IssueLeaf();
  quic::ServerOptions so;
  so.alpn = {"h3"};
  so.datagrams = true;
  so.cert_chain_pem = ca.ChainPem(leaf);
  so.key_pem = leaf.key_pem;
  auto server = *quic::Server::Listen(MasqueUdp(run.executor()), so);
  if (status <= 1) {
    common::runtime::Spawn(run.executor(), RefuseEveryone(server, status == 1), "masque refusal");
  } else {
    common::runtime::Spawn(run.executor(), http::ServeH3(server, Responder(status, seen)), "masque responder");
  }
  Outcome out = run.Run([&]() -> Task<Outcome> {
    quic::ClientOptions co;
    co.alpn = {"h3"};
    co.datagrams = true;
    co.server_name = "localhost";
    co.verify = quic::TrustingTestRoot(ca);
    auto conn = co_await quic::Dial(MasqueUdp(co_await asio::this_coro::executor), server->LocalAddr(), co);
    if (!conn) co_return Outcome{"dial: " + conn.error().Message(), ""};
    auto h3 = http::H3Client::Start(*conn, TunnelH3Options());
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    if (status == 1) cancel();
    auto session = co_await ConnectTunnel(ctx, h3, uri);
    if (!session) {
      h3->Close();
      co_return Outcome{session.error().Message(), ""};
    }
    Outcome o;
    auto sent = co_await (*session)->WritePacket(std::as_bytes(std::span(kPacket)));
    if (!sent) co_return Outcome{sent.error().Message(), ""};
    auto back = co_await (*session)->ReadPacket();
    if (back) o.packet.assign(reinterpret_cast<const char*>(back->data()), back->size());
    // A packet no datagram can carry stays here and draws the reply for the stack; a packet of
    // the MTU that reply names goes through.
    auto packet_of = [](size_t size) {
      std::vector<std::byte> p(size, std::byte{0});
      p[0] = std::byte{0x45};
      p[9] = std::byte{17};
      return p;
    };
    auto reply = co_await (*session)->WritePacket(packet_of(3000));
    if (reply && reply->size() >= 28) {
      const size_t mtu = size_t((*reply)[26] << 8 | (*reply)[27]);
      auto fits = co_await (*session)->WritePacket(packet_of(mtu));
      auto echoed = co_await (*session)->ReadPacket();
      o.too_big = fmt::format("type {} code {} mtu {}", (*reply)[20], (*reply)[21],
                              fits && fits->empty() && echoed && echoed->size() == mtu ? "fits" : "does not fit");
    }
    (*session)->Close();
    h3->Close();
    co_return o;
  }());
  server->Close();
  return out;
}

TEST(MasqueConnect, OpensTheTunnelWithRoutesAndDatagrams) {
  Seen seen;
  Outcome o = Connect(200, "https://masque.test/ip?name=a", seen);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.packet, kPacket);
  EXPECT_EQ(o.too_big, "type 3 code 4 mtu fits");
  EXPECT_EQ(seen.head, "cf-connect-ip masque.test /ip?name=a capsule=?1 ua=[]/1");
  EXPECT_EQ(seen.routes, "0.0.0.0-255.255.255.255/0 ::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/0 ");
  EXPECT_EQ(seen.settings, "0x276=1 ");
}

TEST(MasqueConnect, Refusals) {
  struct Case {
    unsigned status;
    std::string uri;
    std::string error;
  } cases[] = {
      {204, "https://masque.test/", "failed to dial connect-ip: 204 No Content"},
      {403, "https://masque.test/", "failed to dial connect-ip: connect-ip: server responded with 403"},
      {200, "https://masque.test/{target_host}", "failed to dial connect-ip: connect-ip: IP flow forwarding not supported"},
      {0, "https://masque.test/",
       "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service"},
      {1, "https://masque.test/", Error::Canceled().Message()},
  };
  for (const auto& c : cases) {
    Seen seen;
    EXPECT_EQ(Connect(c.status, c.uri, seen).error, c.error);
  }
}

}  // namespace
}  // namespace ferrox::transport::masque
