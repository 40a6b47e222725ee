// The WebSocket carrier: our client and server through nginx as a WebSocket reverse proxy (frames,
// early data, HTTP-upgrade mode), against python3-websockets both ways, and the frame faults that
// must end a stream.
#include <fstream>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/convert/base64.hpp"
#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "component/http/fixture.hpp"
#include "component/http/server.hpp"
#include "support/co_run.hpp"
#include "support/nginx.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"
#include "support/test_ca.hpp"
#include "transport/ws/frame.hpp"
#include "transport/ws/websocket.hpp"

namespace ferrox::transport::ws {
namespace {

using namespace asio::experimental::awaitable_operators;
using common::convert::Base64Alphabet;
using ferrox::testing::CoRunner;

// Three kinds of test share these helpers. Whole-carrier tests dial with StreamWebsocketConn and
// talk to WsEchoServer, to a scripted listener or to a Python peer. Frame tests skip the HTTP
// opening, join two sockets with TcpPair and wrap an end with NewWebsocketConn, whose bool picks
// the server side, the one that expects masked frames. The last group drives PutFrameHeader and
// FrameDecoder on plain memory. Checks inside coroutines are EXPECT, because the ASSERT macros
// expand to a plain return, which a coroutine does not allow; ASSERT appears in the ordinary test
// bodies.
asio::ip::tcp::endpoint LoopbackAt(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Two ends of one loopback TCP connection: the dialed one and the accepted one.
Task<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *net::TcpListener::Listen(ex, LoopbackAt(0));
  // The operator starts both sides together and resumes when both are done. Port 0 let the system
  // choose a free port, so the dial has to ask the listener for its endpoint.
  auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*dialed, *accepted};
}

Task<net::ConnPtr> DialPort(uint16_t port) {
  auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, LoopbackAt(port));
  EXPECT_TRUE(c) << c.error().Message();
  co_return *c;
}

// Returns after closing c, whether the peer ended the stream, a read failed or the echo could not
// be written.
Task<void> EchoUntilEnd(net::ConnPtr c) {
  std::vector<std::byte> buf(32 * 1024);
  for (;;) {
    auto r = co_await c->Read(buf);
    // A read may report bytes and an error together, so the bytes are echoed before the error is
    // looked at; the other order would lose the tail of a stream.
    if (r.n > 0 && (co_await c->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  c->Close();
}

// Our server: every upgrade request becomes a carried stream that is echoed; the heads are kept.
class WsEchoServer {
 public:
  // The takeover handler goes into the options before the server is made from them. It captures
  // this, so the object must stay where it is while the server runs.
  explicit WsEchoServer(Executor ex) {
    http::ServerOptions options;
    options.takeover = [this](http::Takeover t) -> Task<void> {
      {
        // The inner block drops the lock before the first co_await. Held across a suspension, it
        // could block LastHead on the test thread or be released on another thread.
        std::lock_guard lock(mu_);
        heads_.push_back(t.request);
      }
      // The head was stored before the upgrade is tried, so LastHead also shows requests that are
      // then refused here.
      auto carried = co_await StreamUpgradedWebsocketConn(t.request, t.conn, std::move(t.rest));
      if (!carried) {
        t.conn->Close();
        co_return;
      }
      co_await EchoUntilEnd(*carried);
    };
    server_ = http::Server::New([](http::Request) -> Task<http::Response> { co_return http::TextResponse(404, ""); },
                                options);
    listener_ = *net::TcpListener::Listen(ex, LoopbackAt(0));
    ferrox::testing::Spawn(ex, server_->Serve(listener_));
  }
  // The destructor body runs before the members go, so the server is closed while mu_ and heads_,
  // which the takeover handler uses, still exist.
  ~WsEchoServer() { server_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  http::Request LastHead() {
    std::lock_guard lock(mu_);
    // Returns a copy, which stays valid once the lock is gone. Before the first upgrade it is an
    // empty request, because back() on an empty vector is undefined.
    return heads_.empty() ? http::Request{} : heads_.back();
  }

 private:
  http::ServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::vector<http::Request> heads_;
};

TEST(WebsocketCarrier, EchoThroughNginx) {
  FERROX_REQUIRE_PROGRAM("nginx");
  CoRunner io;
  // Declared after io, so it is destroyed first, while the executor it runs on still exists.
  WsEchoServer server(io.executor());
  test::Nginx nginx;
  uint16_t front = nginx.NewPort();
  // Doubled braces are fmt's escape for one brace. nginx does not pass Upgrade and Connection on
  // by itself and speaks HTTP/1.0 to a proxied server unless told otherwise, so without these
  // settings no upgrade request would reach the server.
  ASSERT_TRUE(nginx.Start(fmt::format(
      "server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://127.0.0.1:{}; proxy_http_version 1.1;\n"
      "  proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; proxy_buffering off; }} }}\n",
      front, server.Port())));

  struct Case {
    const char* what;
    std::string path;
    bool upgrade_mode = false;
    bool fast_open = false;
    size_t early = 0;  // bytes of the first write expected in Sec-WebSocket-Protocol
  };
  // An ed value in the path caps how much of the first write travels in the opening request. With
  // ed=16 the server must find the first 16 payload bytes in the header, and the echo still has to
  // return the whole payload.
  const Case cases[] = {
      {"frames", "/ws"},
      {"frames with early data", "/ws?ed=2048", false, false, 2048},
      {"early data beside another query value", "/ws?x=1&ed=16", false, false, 16},
      {"HTTP upgrade", "/up", true},
      {"HTTP upgrade, fast open", "/up", true, true},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    io.Run([&]() -> Task<void> {
      WebsocketConfig config;
      config.host = "127.0.0.1";
      config.port = std::to_string(front);
      config.path = c.path;
      config.v2ray_http_upgrade = c.upgrade_mode;
      config.v2ray_http_upgrade_fast_open = c.fast_open;
      auto dialed = co_await StreamWebsocketConn(nullptr, co_await DialPort(front), config);
      EXPECT_TRUE(dialed) << dialed.error().Message();
      if (!dialed) co_return;
      co_await test::ExpectEcho(*dialed, seed);
    }());
    // Taken after Run has finished the echo, so the newest head belongs to this case.
    http::Request head = server.LastHead();
    // The ed value is an instruction to the client and must not reach the server. For
    // "/ws?x=1&ed=16", "ed=" is at 8, and cutting at 7 also drops the "&", leaving "/ws?x=1". The
    // formula relies on ed being the last query value of a case.
    EXPECT_EQ(head.target, c.path.substr(0, c.path.find("ed=") == std::string::npos ? std::string::npos : c.path.find("ed=") - 1));
    // The key belongs to the WebSocket handshake; the plain HTTP upgrade must be sent without one.
    EXPECT_EQ(head.headers.Has("Sec-WebSocket-Key"), !c.upgrade_mode);
    auto early = head.headers.Get("Sec-WebSocket-Protocol");
    EXPECT_EQ(early.has_value(), c.early > 0);
    if (early) {
      // The same seed gives the same bytes that ExpectEcho sent, which is why seed moves on only
      // after these checks.
      auto payload = test::RandomPayload(200000, seed);
      // The header value has to be a token, which may hold neither "/" nor "=", hence the URL
      // alphabet without padding.
      auto decoded = common::convert::Base64Decode(*early, Base64Alphabet::kRawURL);
      ASSERT_TRUE(decoded);
      EXPECT_TRUE(*decoded == std::string(reinterpret_cast<const char*>(payload.data()), c.early));
    }
    ++seed;
  }
}

// The opening request as a scripted server sees it, and how the client takes the answer.
TEST(WebsocketCarrier, OpeningRequestAndAnswer) {
  struct Case {
    const char* what;
    std::string path;
    // Set through the config instead of the path's ed value. With no header named for it, the
    // early data is appended to the path: "/a" plus "abc" in base64, "YWJj", gives "/aYWJj".
    int max_early = 0;
    std::string answer;
    std::string request_line;  // expected
    std::string error;         // of the dial or the first read; empty: none
  };
  // The value is spelled "WebSocket" and there is no Sec-WebSocket-Accept field; the client is
  // expected to take this answer all the same.
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n\r\n";
  const Case cases[] = {
      {"letter case of the answer ignored", "/a", 0, ok, "GET /a HTTP/1.1", ""},
      {"empty path", "", 0, ok, "GET / HTTP/1.1", ""},
      {"ed that is no number stays", "/a?ed=abc", 0, ok, "GET /a?ed=abc HTTP/1.1", ""},
      {"early data after the path", "/a", 3, ok, "GET /aYWJj HTTP/1.1", ""},
      {"200 refused", "/a", 0, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET /a HTTP/1.1",
       "unexpected status: 200 OK"},
      {"no Upgrade field", "/a", 0, "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n",
       "GET /a HTTP/1.1", "unexpected status: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoRunner io;
    io.Run([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto listener = *net::TcpListener::Listen(ex, LoopbackAt(0));
      std::string seen;
      auto serve = [&]() -> Task<void> {
        auto accepted = co_await listener->Accept();
        net::ConnPtr s = *accepted;
        std::byte buf[4096];
        // The request head can arrive in several pieces, so reading goes on until the blank line
        // that ends it.
        while (seen.find("\r\n\r\n") == std::string::npos) {
          auto r = co_await s->Read(buf);
          if (r.err) co_return;
          seen.append(reinterpret_cast<const char*>(buf), r.n);
        }
        co_await s->Write(c.answer);
        // One unmasked binary frame of two bytes. It may reach the client in the same receive as
        // the answer, so whatever follows the head must be kept for the first read.
        co_await s->Write(std::string_view("\x82\x02hi", 4));
        s->Close();
      };
      auto dial = [&]() -> Task<void> {
        WebsocketConfig config;
        // Host and port only describe the server in the request, as the connection is already made
        // to the listener's port. The check below expects the Host field without ":80".
        config.host = "example.test";
        config.port = "80";
        config.path = c.path;
        config.max_early_data = c.max_early;
        auto dialed = co_await StreamWebsocketConn(nullptr, co_await DialPort(listener->LocalEndpoint().port()), config);
        Error err = dialed ? Error{} : dialed.error();
        if (dialed) {
          // The request line of this case contains "abc", so the request cannot be complete until
          // this write supplies it. A read before the write would have no answer to wait for.
          if (c.max_early) EXPECT_FALSE((co_await (*dialed)->Write(std::string_view("abc"))).err);
          std::byte buf[8];
          auto r = co_await (*dialed)->Read(buf);
          err = r.err;
          if (!r.err) EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), r.n), "hi");
          (*dialed)->Close();
        }
        // No error needs a branch of its own: searching for an empty string succeeds in any
        // message, so the other branch would let a failure pass.
        if (c.error.empty()) {
          EXPECT_FALSE(err) << err.Message();
        } else {
          EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
        }
      };
      // The client waits for the answer and the server waits for the request, so neither can be
      // run to its end before the other starts.
      co_await (serve() && dial());
      listener->Close();
      EXPECT_EQ(seen.substr(0, seen.find("\r\n")), c.request_line);
      EXPECT_NE(seen.find("\r\nHost: example.test\r\n"), std::string::npos) << seen;
    }());
  }
}

// Frames written raw at one end of a socket pair, read by the carrier at the other.
TEST(WebsocketCarrier, FrameFaultsEndTheStream) {
  // Builds one binary frame as a client sends it. The length shares a byte with the mask bit, so
  // the payload must stay under 126 bytes. With key 01 02 03 04, "hi" (68 69) becomes 69 6b.
  auto masked = [](std::string payload) {
    std::string out = "\x82";
    out += static_cast<char>(0x80 | payload.size());
    out += std::string("\x01\x02\x03\x04", 4);
    for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ (1 + i % 4));
    return out;
  };
  struct Case {
    const char* what;
    bool server;  // the reading side
    std::string bytes;
    // Payload that must come out before the error. In the cut frame, five bytes are announced and
    // three arrive, and those three are still handed out.
    std::string delivered;
    std::string error;
  };
  // Where a string has a zero byte its size is given, since the literal would otherwise end there.
  // Length 10 00 is 4096, above the limit of 1024 set below. The fragments are an unfinished
  // binary frame "ab", an empty ping and the final continuation "c". The close payload starts with
  // 03 f3, which is 1011, followed by the reason "no".
  const Case cases[] = {
      {"masked frames to a server", true, masked("hello") + masked("!"), "hello!", "EOF"},
      {"unmasked frame to a server", true, "\x82\x02hi", "", "unmasked frame from client"},
      {"masked frame to a client", false, masked("hi"), "", "masked frame from server"},
      {"frame over the limit", false, std::string("\x82\x7e\x10\x00", 4) + std::string(4096, 'x'), "", "over the limit"},
      {"fragments and a ping between them", false, std::string("\x02\x02" "ab" "\x89\x00\x80\x01" "c", 9), "abc", "EOF"},
      {"stream cut inside a frame", false, "\x82\x05hel", "hel", "unexpected EOF"},
      {"close with a code", false, std::string("\x88\x04\x03\xf3no", 6), "", "closed by peer: 1011 no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CoRunner io;
    io.Run([&]() -> Task<void> {
      auto [raw, accepted] = co_await TcpPair();
      auto ws = NewWebsocketConn(accepted, c.server, 1024);
      co_await raw->Write(c.bytes);
      // Ends only this sending direction. The reader comes to the end of the stream, while the
      // socket stays open for anything it writes back, such as the answer to a ping.
      raw->CloseWrite();
      std::string got;
      Error err;
      // Two bytes at a time splits "hello" over at least three reads, so the position within the
      // mask has to carry over: the second read begins at the third key byte.
      std::byte buf[2];
      while (!err) {
        auto r = co_await ws->Read(buf);
        got.append(reinterpret_cast<const char*>(buf), r.n);
        err = r.err;
      }
      EXPECT_EQ(got, c.delivered);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      ws->Close();
      raw->Close();
    }());
  }
}

// A read deadline that passes in the middle of a frame ends that read only: once the deadline is
// cleared, the stream goes on byte for byte (the engine's first-byte peek sets such deadlines on
// every inbound stream).
TEST(WebsocketCarrier, PassedDeadlineLosesNothing) {
  CoRunner io;
  io.Run([&]() -> Task<void> {
    auto [raw, accepted] = co_await TcpPair();
    auto ws = NewWebsocketConn(accepted, false, 1 << 20);
    // Length bytes 01 00 mean 256, so the frame has 260 bytes with its header.
    const std::string frame = std::string("\x82\x7e\x01\x00", 4) + std::string(256, 'p');
    // Three bytes stop halfway through the two-byte length, so the read below has part of a header
    // and no payload to return.
    co_await raw->Write(std::string_view(frame).substr(0, 3));
    std::byte buf[512];
    ws->SetReadDeadline(net::DeadlineAfter(std::chrono::milliseconds(50)));
    auto timed_out = co_await ws->Read(buf);
    EXPECT_TRUE(timed_out.err.IsTimeout()) << timed_out.err.Message();
    // Without this, the deadline already passed would end the next read as well.
    ws->SetReadDeadline(net::kNoDeadline);
    co_await raw->Write(std::string_view(frame).substr(3));
    raw->CloseWrite();
    std::string got;
    Error err;
    while (!err) {
      auto r = co_await ws->Read(buf);
      got.append(reinterpret_cast<const char*>(buf), r.n);
      err = r.err;
    }
    // Had the timed-out read dropped its three bytes, the rest would begin with the second length
    // byte and be taken for a new frame header.
    EXPECT_EQ(got, std::string(256, 'p'));
    EXPECT_TRUE(err.IsEOF()) << err.Message();
    ws->Close();
    raw->Close();
  }());
}

// Large frames from our client to our server, written one per write or copied from a socket into
// the client's write room (masked where they were read); the server takes them straight from its
// socket in reads that grow, holding partial frames across them, and unmasks from wherever a read
// stopped.
TEST(WebsocketCarrier, LargeMaskedFramesByteExact) {
  struct Case {
    // Seven is no multiple of the four-byte mask key, so successive reads stop at different places
    // in it: after 7 bytes at position 3, after 14 at position 2.
    size_t read_size;
    bool copied;  // through the relay's copy from a socket rather than three writes
    size_t size;
  };
  // 60003 bytes make three frames of 20001. The copied 4 MiB is four times the server's frame
  // limit, so it has to arrive as several frames.
  for (const Case& c : {Case{7, false, 60003}, Case{65536, false, 60003}, Case{65536, true, 4 << 20}}) {
    SCOPED_TRACE(::testing::Message() << c.read_size << (c.copied ? " copied" : " written"));
    CoRunner io;
    io.Run([&]() -> Task<void> {
      auto [dialed, accepted] = co_await TcpPair();
      auto client = NewWebsocketConn(dialed, false, 1 << 20);
      auto server = NewWebsocketConn(accepted, true, 1 << 20);
      const auto payload = test::RandomPayload(c.size, static_cast<uint32_t>(c.read_size + c.size));
      auto all = std::span<const std::byte>(payload);
      auto send = [&]() -> Task<void> {
        if (!c.copied) {
          // One frame per write, each larger than a first receive.
          const size_t third = c.size / 3;
          co_await client->Write(all.first(third));
          co_await client->Write(all.subspan(third, third));
          co_await client->Write(all.subspan(2 * third));
          co_return;
        }
        auto [source, feed] = co_await TcpPair();
        auto fill = [&]() -> Task<void> {
          co_await feed->Write(all);
          // Gives the copy its end of input, which it is expected to report as success with the
          // full count.
          feed->CloseWrite();
        };
        auto copy = [&]() -> Task<void> {
          auto r = co_await net::Copy(*client, *source);
          EXPECT_FALSE(r.err) << r.err.Message();
          EXPECT_EQ(r.n, c.size);
        };
        // Filling and copying run together because 4 MiB can exceed what the socket buffers hold,
        // and a writer with no reader would then wait forever.
        co_await (fill() && copy());
        feed->Close();
        source->Close();
      };
      auto receive = [&]() -> Task<std::vector<std::byte>> {
        std::vector<std::byte> got, buf(c.read_size);
        // Counts bytes instead of waiting for the end of the stream, because the client is closed
        // only after both sides have finished.
        while (got.size() < payload.size()) {
          auto r = co_await server->Read(buf);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
          if (r.err) break;
        }
        co_return got;
      };
      // Sending yields no value, so the combined await returns just the received bytes.
      std::vector<std::byte> got = co_await (send() && receive());
      EXPECT_TRUE(got == payload) << got.size();
      client->Close();
      server->Close();
    }());
  }
}

TEST(WebsocketCarrier, FrameHeaderSizes) {
  // The lengths sit on both sides of each change in the format. Up to 125 fits in the second byte,
  // up to 65535 takes two more bytes, and anything larger takes eight more, for 10 in all.
  for (auto [len, plain] : {std::pair<uint64_t, size_t>{125, 2}, {126, 4}, {65535, 4}, {65536, 10}}) {
    std::byte out[kMaxFrameHeader];
    EXPECT_EQ(PutFrameHeader(out, kOpBinary, len, false, 0), plain);
    // Overwrites the unmasked header, so the decoder below gets the masked one. The key adds four
    // bytes, 14 at the most.
    EXPECT_EQ(PutFrameHeader(out, kOpBinary, len, true, 7), plain + 4);
    FrameDecoder dec(true, 1 << 20);
    dec.Append(std::span(out, plain + 4));
    auto ev = dec.Next(10);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, FrameDecoder::Event::kNeedMore);
    // The whole header has been read but its payload is owed, so the decoder is not between
    // frames.
    EXPECT_FALSE(dec.Idle());
  }
}

// Received bytes arrive in small pieces into a small array, so that headers cut between reads are
// moved to the front of it (or into a larger one) before the rest comes; the payloads come out whole.
TEST(WebsocketCarrier, DecoderKeepsCutHeadersAcrossReceives) {
  std::string wire, sent;
  // Headers of 6 and 8 bytes take turns, since 126 and 300 need the longer length field. Each
  // payload repeats a letter of its own (f, w, o, b), so a mixed-up frame would show.
  for (size_t len : {5, 126, 300, 1}) {
    std::string payload(len, static_cast<char>('a' + len % 26));
    std::byte head[kMaxFrameHeader];
    // A different key per frame, so unmasking with the previous frame's key would garble the text.
    // For 300 the product wraps around 32 bits, which is well defined for unsigned values.
    const uint32_t key = 0x01020304u * static_cast<uint32_t>(len);
    const size_t h = PutFrameHeader(head, kOpBinary, len, true, key);
    wire.append(reinterpret_cast<const char*>(head), h);
    std::string masked = payload;
    // The copy in masked only provides the right size; its bytes are overwritten with the masked
    // payload.
    MaskCopy(key, std::as_writable_bytes(std::span(masked)), std::as_bytes(std::span(payload)));
    wire += masked;
    sent += payload;
  }
  for (size_t piece : {1, 3, 7, 13}) {
    SCOPED_TRACE(piece);
    FrameDecoder dec(true, 1 << 20);
    std::string got;
    size_t off = 0;
    // Each turn first drains what the decoder can already give and feeds the next piece only when
    // it asks for more. The loop ends when it asks and the wire is used up.
    for (;;) {
      std::byte out[64];
      auto ev = dec.NextInto(out);
      ASSERT_TRUE(ev) << ev.error().Message();
      if (ev->kind == FrameDecoder::Event::kData) {
        got.append(reinterpret_cast<const char*>(ev->data.data()), ev->data.size());
        continue;
      }
      if (off == wire.size()) break;
      const size_t n = std::min(piece, wire.size() - off);
      // The order is fixed: ask for room, fill it, then report how much was filled. The last piece
      // can be shorter: 460 bytes in pieces of 13 end with one of 5.
      auto room = dec.Room(n, 16);
      std::memcpy(room.data(), wire.data() + off, n);
      dec.Received(n);
      off += n;
    }
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(dec.Idle());
  }
}

// python3-websockets as the server of our client and the client of our server.
TEST(WebsocketCarrier, PythonWebsocketsBothWays) {
  FERROX_REQUIRE_PROGRAM("/usr/bin/python3");
  FERROX_REQUIRE_PEER(test::Shell("/usr/bin/python3 -c 'import websockets' 2>/dev/null").status == 0,
                      "python3-websockets");
  test::TempDir dir;
  std::string script = dir.Path() + "/peer.py";
  // One script plays both parts, chosen by its first argument. Its client collects bytes until it
  // has them all, because our server echoes a stream and not messages: 70000 bytes pass through
  // its 32 KiB buffer in at least three writes.
  std::ofstream(script) << R"(import asyncio, sys, websockets
async def echo(ws):
    async for m in ws:
        await ws.send(m)
async def serve(port):
    async with websockets.serve(echo, "127.0.0.1", port, max_size=None):
        print("ready", flush=True)
        await asyncio.sleep(60)
async def client(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None) as ws:
        for n in (1, 125, 126, 70000):
            data = bytes((i * 7) % 251 for i in range(n))
            await ws.send(data)
            got = b""
            while len(got) < n:
                got += await asyncio.wait_for(ws.recv(), 10)
            assert got == data, n
    print("client ok", flush=True)
if sys.argv[1] == "serve":
    asyncio.run(serve(int(sys.argv[2])))
else:
    asyncio.run(client(int(sys.argv[2])))
)";
  // The loop needs a thread of its own, as the server must answer the Python client while Shell
  // blocks the test thread.
  ferrox::testing::http::IoThread io;
  uint16_t port = test::FreePort();
  test::PeerProcess py({"/usr/bin/python3", script, "serve", std::to_string(port)});
  // Printed once the Python server is listening; an earlier dial could be refused.
  ASSERT_FALSE(py.WaitForLine("ready").empty()) << py.Output();
  io.Await([&]() -> Task<bool> {
    WebsocketConfig config;
    config.host = "127.0.0.1";
    config.port = std::to_string(port);
    config.path = "/";
    auto dialed = co_await StreamWebsocketConn(nullptr, co_await DialPort(port), config);
    EXPECT_TRUE(dialed) << dialed.error().Message();
    if (dialed) co_await test::ExpectEcho(*dialed, 9, {}, 300000);
    co_return true;
  }());

  WsEchoServer server(io.executor());
  auto out = test::Shell(fmt::format("timeout 20 /usr/bin/python3 {} client {} 2>&1", script, server.Port()));
  // Printed only after every size has come back intact. The error output is merged in, so a
  // failure shows the Python traceback.
  EXPECT_NE(out.out.find("client ok"), std::string::npos) << out.out;
}

}  // namespace
}  // namespace ferrox::transport::ws
