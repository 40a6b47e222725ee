// HTTP/3 between our client and our server (whole and streamed requests, CONNECT tunnels, extended
// CONNECT with datagrams, a raw stream claimed beside HTTP/3), the request head mapping, and our
// client against caddy's HTTP/3.
#include "transport/http3/h3_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/net/read_full.hpp"
#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/caddy.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/quic/stream.hpp"
#include "transport/quic/test_verifier.hpp"
#include "transport/quic/varint.hpp"

namespace ferrox::component::http {
namespace {

using testing::CoRunner;
namespace quic = transport::quic;

// Binds a new loopback socket on a port the system picks, so the server and each dial have one of
// their own.
std::shared_ptr<common::net::UdpConn> H3Udp(const Executor& ex) {
  auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

struct H3Pki {
  test::TestCA ca;
  // Issued by `ca`, which must stay declared above it: members are initialised in order of
  // declaration.
  test::IssuedCert leaf = ca.IssueLeaf();

  quic::ServerOptions Server() const {
    quic::ServerOptions o;
    o.alpn = {std::string(kAlpnH3)};
    // Datagrams are switched on here for QUIC and again in the HTTP/3 options, because HTTP/3
    // datagrams travel in QUIC's DATAGRAM frames.
    o.datagrams = true;
    o.cert_chain_pem = ca.ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    return o;
  }
  quic::ClientOptions Client() const {
    quic::ClientOptions o;
    o.alpn = {std::string(kAlpnH3)};
    o.datagrams = true;
    o.server_name = "localhost";
    o.verify = quic::TrustingTestRoot(ca);
    return o;
  }
};

// Copies `from` into `to` until `from` ends, then ends `to`'s writing side.
Task<void> H3Pump(common::net::ConnPtr from, common::net::ConnPtr to) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto r = co_await from->Read(buf);
    // Bytes are written before the read's error is looked at, so a last chunk that arrives
    // together with the end of the stream is not lost.
    if (r.n > 0 && (co_await to->Write(std::span(buf.data(), r.n))).err) break;
    if (r.err) break;
  }
  // Reached after a failed read or write too. With the same connection on both sides, this is what
  // lets the peer see the end of its echo.
  to->CloseWrite();
}

// The server of these tests: whole requests answer with what they saw; "/echo" and CONNECT streams
// echo their body; an extended CONNECT of "connect-udp" echoes datagrams; a raw stream opening with
// the varint 0x401 is claimed and echoes what follows.
H3ServerOptions TestH3Server() {
  H3ServerOptions o;
  o.h3.datagrams = true;
  o.h3.connect_protocol = true;
  // Small enough to test both sides of the limit: the 10 bytes of "small body" pass, 4096 bytes
  // get a 413.
  o.max_body_bytes = 1024;
  o.handler = [](Request r) -> Task<Response> {
    Response resp;
    resp.headers.Add("x-method", r.method);
    resp.headers.Add("x-authority", r.authority);
    // The bar parts target from body, so an empty body still shows: "/a?b|" against "/p|small
    // body".
    resp.body = r.target + "|" + r.body;
    co_return resp;
  };
  o.stream_route = [](const Request& r) { return r.target == "/echo"; };
  o.stream_handler = [](Request r, H3ExchangePtr ex) -> Task<void> {
    // A protocol marks the extended form. A plain CONNECT has none and falls through to the byte
    // echo, as "/echo" does.
    if (r.method == "CONNECT" && !ex->Protocol().empty()) {
      if (ex->Protocol() != "connect-udp") {
        co_await ex->Respond(TextResponse(400, "unknown protocol\n"));
        co_return;
      }
      // The answer goes out first, because the client waits for the response head before it sends
      // a datagram.
      co_await ex->Respond(Response{});
      for (;;) {
        auto d = co_await ex->ReceiveDatagram();
        // The only way out of the loop, taken when no more datagrams can be received; the byte
        // echo below is never reached from here.
        if (!d) co_return;
        co_await ex->SendDatagram(*d);
      }
    }
    co_await ex->Respond(Response{});
    co_await H3Pump(ex, ex);
  };
  // Only looks at the opening bytes through its own copy of the span. They stay in the stream,
  // which is why `claimed` reads them again.
  o.claim = [](std::span<const std::byte> first) {
    auto v = quic::TakeVarint(first);
    return v && *v == 0x401;
  };
  o.claimed = [](common::net::ConnPtr s) -> Task<void> {
    // 0x401 is 1025, above the 63 that fit a one-byte varint and below 16384, so it takes two
    // bytes. Reading them off first keeps the tag out of the echo.
    std::byte head[2];
    if ((co_await common::net::ReadFull(*s, head)).err) co_return;
    co_await H3Pump(s, s);
  };
  return o;
}

TEST(Http3, OurClientAndServer) {
  CoRunner run;
  H3Pki pki;
  auto server = quic::Server::Listen(H3Udp(run.executor()), pki.Server());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  common::runtime::Spawn(run.executor(), ServeH3(*server, TestH3Server()), "test h3 server");
  run.Run(
      [&]() -> Task<void> {
        auto conn = co_await quic::Dial(H3Udp(run.executor()), (*server)->LocalAddr(), pki.Client());
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a good result.
        EXPECT_TRUE(conn.has_value()) << conn.error().Message();
        if (!conn) co_return;
        H3Options opts;
        opts.datagrams = true;
        auto client = H3Client::Start(*conn, opts);
        const auto ctx = context::Context::Background();

        // Whole requests, the body past the server's limit refused.
        Request get;
        // No method is set, yet the server reports GET below: that is the default of a Request.
        get.headers.Add("X-Test", "1");
        auto r = co_await client->RoundTrip(ctx, get, "https", "localhost", "/a?b");
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        if (r) {
          EXPECT_EQ(r->status, 200u);
          EXPECT_EQ(r->version, kHttp3);
          EXPECT_EQ(r->body, "/a?b|");
          EXPECT_EQ(r->headers.Get("x-method").value_or(""), "GET");
          EXPECT_EQ(r->headers.Get("x-authority").value_or(""), "localhost");
        }
        Request post;
        post.method = "POST";
        post.body = "small body";
        r = co_await client->RoundTrip(ctx, post, "https", "localhost", "/p");
        EXPECT_TRUE(r && r->body == "/p|small body");
        // Four times the server's limit of 1024. The refusal is an ordinary response, so the round
        // trip itself succeeds with status 413.
        post.body.assign(4096, 'x');
        r = co_await client->RoundTrip(ctx, post, "https", "localhost", "/p");
        EXPECT_TRUE(r && r->status == 413u);

        // A 64 MiB body streamed up and back down at once.
        Request stream_head;
        stream_head.method = "POST";
        auto ex = co_await client->Open(stream_head, "https", "localhost", "/echo");
        EXPECT_TRUE(ex.has_value());
        if (ex) {
          // The head can be awaited before any body is sent, since the handler responds before it
          // starts to pump.
          auto head = co_await (*ex)->ResponseHead();
          EXPECT_TRUE(head && head->status == 200u);
          // Far past max_body_bytes, which therefore must not apply to a streamed body.
          co_await test::ExpectEcho(*ex, 11, {}, 64u << 20);
        }

        // A CONNECT tunnel, and a raw stream beside HTTP/3 claimed by the server.
        Request connect;
        connect.method = "CONNECT";
        // A plain CONNECT carries neither scheme nor path, so both are left empty and the
        // authority alone names the target.
        ex = co_await client->Open(connect, "", "example.test:443", "");
        EXPECT_TRUE(ex.has_value());
        if (ex) {
          auto head = co_await (*ex)->ResponseHead();
          EXPECT_TRUE(head && head->status == 200u);
          co_await test::ExpectEcho(*ex, 12, {}, 1u << 20);
        }
        auto raw = co_await client->OpenRawStream();
        EXPECT_TRUE(raw.has_value());
        if (raw) {
          std::vector<std::byte> tag;
          // Written ahead of the payload so that the server's claim sees it first; the server
          // strips it, so only the payload comes back.
          quic::PutVarint(tag, 0x401);
          co_await test::ExpectEcho(*raw, 13, tag, 300000);
        }

        // Extended CONNECT: datagrams of the stream come back; an unknown protocol is refused.
        auto settings = co_await client->PeerSettings();
        EXPECT_TRUE(settings && settings->datagrams && settings->connect_protocol)
            << (settings ? "" : settings.error().Message());
        // The same request as the plain tunnel; the protocol in the last argument makes it an
        // extended CONNECT.
        ex = co_await client->Open(connect, "https", "localhost", "/udp", "connect-udp");
        EXPECT_TRUE(ex.has_value());
        if (ex) {
          auto head = co_await (*ex)->ResponseHead();
          EXPECT_TRUE(head && head->status == 200u);
          // Makes sure that the largest payload below, 1000 bytes, fits into one datagram.
          EXPECT_GT((*ex)->MaxDatagramSize(), 1000u);
          // One datagram is in flight at a time, as QUIC does not promise their order. The size
          // doubles as seed, so each payload can be made again.
          for (size_t size : {size_t{1}, size_t{500}, size_t{1000}}) {
            auto d = test::RandomPayload(size, static_cast<uint32_t>(size));
            // SendDatagram returns an error value, so false means that it was sent.
            EXPECT_FALSE(co_await (*ex)->SendDatagram(d));
            auto back = co_await (*ex)->ReceiveDatagram();
            EXPECT_TRUE(back && *back == d) << size;
          }
          (*ex)->Close();
        }
        // Opening is allowed, because the setting covers extended CONNECT as a whole and not
        // single protocols. The refusal comes from the handler, as a 400.
        ex = co_await client->Open(connect, "https", "localhost", "/ip", "connect-ip");
        if (ex) {
          auto head = co_await (*ex)->ResponseHead();
          EXPECT_TRUE(head && head->status == 400u) << (head ? "" : head.error().Message());
        }

        // The connection still serves requests after all of that.
        r = co_await client->RoundTrip(ctx, get, "https", "localhost", "/last");
        EXPECT_TRUE(r && r->body == "/last|") << (r ? r->body : r.error().Message());
        client->Close();
      }(),
      std::chrono::seconds(300));
  (*server)->Close();
}

TEST(Http3, ExtendedConnectNeedsTheServersConsent) {
  CoRunner run;
  H3Pki pki;
  auto server = quic::Server::Listen(H3Udp(run.executor()), pki.Server());
  ASSERT_TRUE(server.has_value());
  auto opts = TestH3Server();
  // The one difference from the server of the first test, so the failure below can be put down to
  // the missing setting.
  opts.h3.connect_protocol = false;
  common::runtime::Spawn(run.executor(), ServeH3(*server, opts), "test h3 server");
  run.Run([&]() -> Task<void> {
    auto conn = co_await quic::Dial(H3Udp(run.executor()), (*server)->LocalAddr(), pki.Client());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto client = H3Client::Start(*conn);
    Request connect;
    connect.method = "CONNECT";
    // The same call succeeds in the test above. Here Open itself fails, instead of yielding a
    // stream that is later refused.
    auto ex = co_await client->Open(connect, "https", "localhost", "/udp", "connect-udp");
    EXPECT_FALSE(ex.has_value());
    client->Close();
  }());
  (*server)->Close();
}

TEST(Http3, RequestHeadMapping) {
  using F = H3FieldList;
  // A complete, valid head; several of the bad cases below are this one plus a single field.
  const F get = {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.example"}, {":path", "/x"}};
  auto ok = RequestFromH3(get);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->request.target, "/x");
  EXPECT_EQ(ok->request.authority, "a.example");

  auto connect = RequestFromH3({{":method", "CONNECT"}, {":authority", "b.example:443"}});
  ASSERT_TRUE(connect.has_value());
  // With no path to take, the target of a plain CONNECT is its authority.
  EXPECT_EQ(connect->request.target, "b.example:443");
  auto ext = RequestFromH3({{":method", "CONNECT"},
                            {":protocol", "connect-udp"},
                            {":scheme", "https"},
                            {":authority", "p.example"},
                            {":path", "/.well-known/masque/udp/h/53/"}});
  ASSERT_TRUE(ext.has_value());
  // The protocol is returned beside the request, while the path becomes the target as in an
  // ordinary request.
  EXPECT_EQ(ext->protocol, "connect-udp");
  EXPECT_EQ(ext->request.target, "/.well-known/masque/udp/h/53/");

  // Takes the list by value, so `get` stays valid for the next case.
  auto with = [&](F f, std::pair<std::string, std::string> extra) {
    f.push_back(std::move(extra));
    return f;
  };
  // Each entry breaks one rule of HTTP/3 heads. For example, ":status" belongs to responses, field
  // names must be lower-case, and "te" may only say "trailers".
  const std::vector<std::pair<const char*, F>> bad = {
      {"no method", {{":scheme", "https"}, {":path", "/"}}},
      {"no path", {{":method", "GET"}, {":scheme", "https"}}},
      {"repeated path", with(get, {":path", "/y"})},
      {"unknown pseudo", with(get, {":status", "200"})},
      {"pseudo after regular", {{":method", "GET"}, {"a", "b"}, {":scheme", "https"}, {":path", "/"}}},
      {"upper-case name", with(get, {"X-Up", "1"})},
      {"connection field", with(get, {"connection", "close"})},
      {"te not trailers", with(get, {"te", "gzip"})},
      {"CONNECT with path", {{":method", "CONNECT"}, {":authority", "h:1"}, {":path", "/"}}},
      {"CONNECT without authority", {{":method", "CONNECT"}}},
      {"protocol on GET", with(get, {":protocol", "x"})},
      {"relative path", {{":method", "GET"}, {":scheme", "https"}, {":path", "x"}}},
  };
  for (const auto& [name, fields] : bad) EXPECT_FALSE(RequestFromH3(fields).has_value()) << name;

  EXPECT_TRUE(ResponseFromH3({{":status", "204"}, {"a", "b"}}).has_value());
  // No status at all, a status of two digits, one with a letter in it, and a pseudo-header after a
  // regular field.
  for (const F& f : std::vector<F>{{}, {{":status", "20"}}, {{":status", "2x0"}}, {{"a", "b"}, {":status", "200"}}}) {
    EXPECT_FALSE(ResponseFromH3(f).has_value());
  }
}

TEST(Http3, OurClientAgainstCaddy) {
  FERROX_REQUIRE_PROGRAM("caddy");
  H3Pki pki;
  // 3 MiB from a fixed seed, so every run transfers the same bytes.
  const auto blob = test::RandomPayload(3u << 20, 42);
  test::Caddy caddy(pki.ca.ChainPem(pki.leaf), pki.leaf.key_pem, "  file_server");
  ASSERT_TRUE(caddy.Ready()) << caddy.Output();
  // The length is passed explicitly, because the random bytes may contain zeros that would end a C
  // string.
  caddy.Dir().Write("blob", std::string(reinterpret_cast<const char*>(blob.data()), blob.size()));
  const uint16_t port = caddy.Port();

  CoRunner run;
  run.Run(
      [&]() -> Task<void> {
        const auto to = common::net::Addr::Udp(*common::net::AddrPort::Parse(fmt::format("127.0.0.1:{}", port)));
        // Starts out as an error so that the loop below, which runs while there is no connection,
        // makes its first attempt.
        Result<quic::ConnectionPtr> conn = Error::New("not dialed");
        // The UDP listener may come up a little after the TCP one.
        for (int i = 0; i < 10 && !conn; ++i) {
          auto o = pki.Client();
          o.datagrams = false;
          // Ten attempts of one second each stay well inside the 60 seconds given to the whole
          // run. Every attempt also gets a new socket.
          o.handshake_timeout = std::chrono::seconds(1);
          conn = co_await quic::Dial(H3Udp(run.executor()), to, o);
        }
        EXPECT_TRUE(conn.has_value()) << conn.error().Message();
        if (!conn) co_return;
        auto client = H3Client::Start(*conn);
        // The port is part of the authority because caddy is not listening on the default one for
        // https.
        auto r = co_await client->RoundTrip(context::Context::Background(), Request{}, "https",
                                            fmt::format("localhost:{}", port), "/blob");
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        if (r) {
          EXPECT_EQ(r->status, 200u);
          EXPECT_EQ(r->body.size(), blob.size());
          EXPECT_TRUE(r->body == std::string(reinterpret_cast<const char*>(blob.data()), blob.size()));
        }
        // A second request on the same connection; caddy's own 404 shows that it outlived the
        // large download.
        r = co_await client->RoundTrip(context::Context::Background(), Request{}, "https",
                                       fmt::format("localhost:{}", port), "/missing");
        EXPECT_TRUE(r && r->status == 404u);
        client->Close();
      }(),
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace ferrox::component::http
