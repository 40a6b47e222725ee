// Snell: the wire vectors of the request, reply and packet formats, and our client (codec, pool
// and adapter) against a small server side written here with the same codec, for every version.
#include "transport/snell/snell.hpp"

#include <gtest/gtest.h>

#include "adapter/outbound/snell.hpp"
#include "base/clock.hpp"
#include "common/net/read_full.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/yaml/value.hpp"
#include "common/runtime/runtime.hpp"
#include "support/adapter_dial.hpp"
#include "support/bytes_conn.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"
#include "support/stream_echo.hpp"

namespace ferrox::transport::snell {
namespace {

namespace ss = shadowsocks::shadowaead;
namespace net = common::net;

// Gives two lower-case digits a byte with no separators, so an expected string must have the same
// form before it is compared. The cast makes each byte a number that `{:02x}` can format.
std::string Hex(std::span<const std::byte> b) {
  std::string out;
  for (std::byte x : b) out += fmt::format("{:02x}", static_cast<uint8_t>(x));
  return out;
}
// A view, not a copy: the characters must outlive the span. A temporary string inside `co_await
// c->Write(Bytes(...))` is fine, since it lives until the whole awaiting expression ends.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(SnellCodec, RequestHeaders) {
  struct Case {
    int version;
    std::string want;
  };
  const std::string host = "example.com";  // 11 bytes
  // 443 is 0x01bb, written high byte first, so the shared tail is the 11 name bytes followed by 01
  // bb.
  const std::string tail = Hex(Bytes(host)) + "01bb";
  // Each header is 01, the command, 00, the name length (0b = 11), the name and the port. Only the
  // command byte changes here: 05 for version 2, 01 for versions 1 and 3.
  for (const Case& c : {Case{1, "0101000b" + tail}, Case{2, "0105000b" + tail}, Case{3, "0101000b" + tail}}) {
    auto h = TCPHeader(host, 443, c.version);
    ASSERT_TRUE(h);
    EXPECT_EQ(Hex(*h), c.want) << "version " << c.version;
    auto back = DecodeRequest(*h);
    // Two levels are checked: the outer result fails on a malformed header, and the inner optional
    // is empty while more bytes are needed.
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->host, host);
    EXPECT_EQ((*back)->port, 443);
    // The decoded size covers the whole header. SnellServer::Serve relies on this to find the data
    // that arrived right behind it.
    EXPECT_EQ((*back)->size, h->size());
  }
  // The name length has one byte, so 256 characters can't be expressed and no header is made.
  EXPECT_FALSE(TCPHeader(std::string(256, 'a'), 80, 1));

  testing::CoRunner run;
  for (int version : {1, 2, 3}) {
    auto out = std::make_shared<testing::BytesConn>(run.executor(), "");
    Error err = run.Run(WriteUDPHeader(*out, version));
    if (version == 3) {
      EXPECT_FALSE(err);
      // The UDP header is only 01, the command 06 and 00. It names no destination, because each
      // packet carries its own.
      EXPECT_EQ(Hex(Bytes(out->Written())), "010600");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "unsupport UDP version");
      // A refused version must leave the stream untouched, with no partial header written.
      EXPECT_EQ(out->Written(), "");
    }
  }
}

// What a server's encrypted stream carrying `plain` looks like on the wire.
std::string Sealed(testing::CoRunner& run, const std::string& psk, int version, const std::string& plain) {
  // The in-memory connection has nothing to read and only collects what the server side writes
  // through the cipher.
  auto wire = std::make_shared<testing::BytesConn>(run.executor(), "");
  auto server = ss::NewConn(wire, NewCipher(psk, version));
  EXPECT_FALSE(run.Run(server->Write(Bytes(plain))).err);
  return wire->Written();
}

// Seals a server's reply with the codec, then lets a client made by NewSnell read it back. This
// covers the status byte that comes before a reply's data.
TEST(SnellCodec, RepliesThroughTheEncryptedStream) {
  struct Case {
    const char* name;
    std::string reply;
    std::string data;  // what the first read gives
    std::string err;
  };
  // The explicit lengths are needed because a plain literal would end at the first zero byte.
  // Status 00 is followed by data. Status 02 is followed by a code, a length and a text: 02 07 05
  // "hello" is code 7 with 5 characters. The first byte 09 is neither and is refused.
  const Case cases[] = {
      {"tunnel", std::string("\x00payload", 8), "payload", ""},
      {"error", std::string("\x02\x07\x05hello", 8), "", "server reported code: 7, message: hello"},
      {"unsupported", std::string("\x09xyz", 4), "", "command not support"},
  };
  testing::CoRunner run;
  for (int version : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} v{}", c.name, version));
      auto wire = std::make_shared<testing::BytesConn>(run.executor(), Sealed(run, "k", version, c.reply));
      auto client = NewSnell(wire, "k", version);
      std::vector<std::byte> buf(64);
      // The client takes the status byte off during this first read, so `r.n` counts data alone: 7
      // for "payload", and 0 for both refused replies.
      IoResult r = run.Run(client->Read(buf));
      EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), c.data);
    }
  }
  // The wrong key fails at the first chunk instead of giving garbage.
  auto wire = std::make_shared<testing::BytesConn>(run.executor(), Sealed(run, "k", 1, std::string("\x00x", 2)));
  std::vector<std::byte> buf(64);
  // The sealed reply is valid, so the differing key is the only cause of the error.
  EXPECT_TRUE(run.Run(NewSnell(wire, "other", 1)->Read(buf)).err);
}

TEST(SnellCodec, Packets) {
  testing::CoRunner run;
  struct Out {
    const char* to;
    std::string head;
  };
  for (const Out& o : {Out{"1.2.3.4:80", "0100040102030400 50"}, Out{"[::1]:53", "010006" + std::string(30, '0') + "01 0035"}}) {
    auto c = std::make_shared<testing::BytesConn>(run.executor(), "");
    auto to = socks5::ParseAddr(o.to);
    IoResult r = run.Run(WritePacket(*c, to, Bytes("hi")));
    // The count is of payload bytes only: 2 for "hi", although 9 header bytes went out before
    // them.
    EXPECT_EQ(r.n, 2u);
    std::string want = o.head;
    std::erase(want, ' ');
    EXPECT_EQ(Hex(Bytes(c->Written())), want + "6869");
  }
  {
    auto c = std::make_shared<testing::BytesConn>(run.executor(), "");
    run.Run(WritePacket(*c, socks5::ParseAddr("host.test:7"), Bytes("z")));
    // For a name, the byte after 01 is its length, 09 for "host.test", and no IP version byte
    // follows. Port 7 and the payload 7a come next.
    EXPECT_EQ(Hex(Bytes(c->Written())), "0109" + Hex(Bytes("host.test")) + "0007" + "7a");
  }
  // Payloads beyond one packet go out in pieces of 16,383 bytes to the same destination.
  for (size_t size : {size_t{16383}, size_t{16384}}) {
    auto c = std::make_shared<testing::BytesConn>(run.executor(), "");
    std::string payload(size, 'p');
    IoResult r = run.Run(WritePacket(*c, socks5::ParseAddr("1.2.3.4:80"), Bytes(payload)));
    // The header repeated on the second piece isn't counted: 16,384 payload bytes leave as 16,383
    // + 1 with two 9-byte heads, and the result is still 16,384.
    EXPECT_EQ(r.n, size);
    const std::string head("\x01\x00\x04\x01\x02\x03\x04\x00\x50", 9);
    std::string want = head + std::string(16383, 'p');
    if (size == 16384) want += head + "p";
    // Compared inside EXPECT_TRUE so that a failure prints the written size and not two strings of
    // 16 KB.
    EXPECT_TRUE(c->Written() == want) << c->Written().size();
  }

  struct In {
    const char* name;
    std::string packet;
    // Size of the reader's buffer, which may be smaller than the payload or zero.
    size_t buf;
    std::string from, data, err;
  };
  // Packets from the server start directly with the IP version, without the 01 00 of the client's
  // packets. The header is 7 bytes for IPv4 (1+4+2) and 19 for IPv6 (1+16+2), so 6 and 18 bytes
  // are too short. A payload larger than the buffer is cut without an error: "hello" into 3 bytes
  // gives "hel".
  const In cases[] = {
      {"v4 empty", std::string("\x04\x01\x02\x03\x04\x00\x50", 7), 16, "1.2.3.4:80", "", ""},
      {"v4 empty into no buffer", std::string("\x04\x01\x02\x03\x04\x00\x50", 7), 0, "1.2.3.4:80", "", ""},
      {"v4 cut header", std::string("\x04\x01\x02\x03\x04\x00", 6), 16, "", "", "insufficient UDP length"},
      {"v4 payload", std::string("\x04\x01\x02\x03\x04\x00\x50hello", 12), 16, "1.2.3.4:80", "hello", ""},
      {"longer than buffer", std::string("\x04\x01\x02\x03\x04\x00\x50hello", 12), 3, "1.2.3.4:80", "hel", ""},
      {"v6", std::string("\x06", 1) + std::string(15, '\0') + std::string("\x01\x00\x35x", 4), 16, "[::1]:53", "x", ""},
      {"v6 short", std::string("\x06", 1) + std::string(17, '\0'), 16, "", "", "insufficient UDP length"},
      {"empty", "", 16, "", "", "insufficient UDP length"},
      {"bad version", std::string("\x05\x01\x02\x03\x04\x00\x50", 7), 16, "", "", "ip version invalid"},
  };
  for (const In& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> buf(c.buf);
    auto r = DecodeServerPacket(Bytes(c.packet), buf);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.err);
    // Source and data are compared only for packets that should decode.
    if (c.err.empty()) {
      EXPECT_EQ(r.from.String(), c.from);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), c.data);
    }
  }
}

// The server side for the tests: answers every request itself, echoing its data (TCP) or its
// datagrams with the destination as their source (UDP). A request for "fail.test" gets an error
// reply. In version 2 a request ends at the client's zero-length chunk and is answered with one.
class SnellServer {
  // What the serving tasks share with the test. They may run on after the server object is gone
  // (the runner finishes them once the test's locals are destroyed), so they hold this, not it.
  struct State {
    std::string psk;
    int version = 0;
    // Atomic, since the serving tasks raise it while the test reads it without taking the mutex.
    std::atomic<int> accepted{0};
    std::atomic<int> ended{0};  // requests ended by the client's zero-length chunk
    // Guards `requests`, which the tasks append to and the tests read.
    std::mutex mu;
    std::vector<std::string> requests;  // "host:port" or "udp"
  };
  // Declared before the public references, so it is already built when the constructor binds them
  // to its fields.
  std::shared_ptr<State> state_ = std::make_shared<State>();

 public:
  SnellServer(Executor ex, std::string psk, int version)
      : accepted(state_->accepted), ended(state_->ended), mu(state_->mu), requests(state_->requests) {
    // Key and version are set before the accept task is spawned, so each connection's cipher is
    // made from final values.
    state_->psk = std::move(psk);
    state_->version = version;
    // Port 0 lets the system pick a free port. Tests must ask Port() for the real one.
    listener_ = *net::TcpListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Captures the state and the listener by shared pointer and never `this`, so the loop may
    // outlive the server object. It ends at the first failed Accept.
    testing::Spawn(ex, [s = state_, l = listener_]() -> Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        ++s->accepted;
        // Each connection is served in its own task, so a long-lived one doesn't stop later ones
        // from being accepted.
        testing::Spawn(co_await asio::this_coro::executor, [s, c = *c]() { return Serve(s, c); });
      }
    });
  }
  // Closing the listener is what makes the pending Accept fail and the accept loop end.
  // Connections already accepted carry on with their own share of the state.
  ~SnellServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  // These four refer into the shared state, which `state_` keeps alive as long as this object.
  // Hold `mu` while reading `requests`.
  std::atomic<int>& accepted;
  std::atomic<int>& ended;
  std::mutex& mu;
  std::vector<std::string>& requests;

 private:
  // Takes the state by value, so the coroutine's frame owns a share of it. One pass of the outer
  // loop serves one request, and only version 2 can come round for another.
  static Task<void> Serve(std::shared_ptr<State> s, net::ConnPtr raw) {
    auto c = ss::NewConn(raw, NewCipher(s->psk, s->version));
    std::vector<std::byte> buf(65536);
    for (;;) {
      // The request header, possibly after the previous request's zero-length chunk.
      std::vector<std::byte> head;
      std::optional<Request> req;
      // The header may arrive split over several reads. The bytes pile up in `head`, and decoding
      // starts again from its first byte until a whole request is there.
      while (!req) {
        IoResult r = co_await c->Read(buf);
        if (r.err && r.err.Is(ss::ErrZeroChunk())) continue;
        if (r.err) co_return;
        head.insert(head.end(), buf.begin(), buf.begin() + r.n);
        auto d = DecodeRequest(head);
        if (!d) co_return;
        req = *d;
      }
      {
        // The block releases the lock before the next co_await. Held across a suspension, it could
        // block the test or another connection's task.
        std::lock_guard lock(s->mu);
        s->requests.push_back(req->command == kCommandUDP ? "udp" : fmt::format("{}:{}", req->host, req->port));
      }
      // Data that arrived in the same read as the header belongs to the stream and must be echoed
      // as well, or the client would miss its first bytes.
      std::vector<std::byte> rest(head.begin() + req->size, head.end());
      if (req->host == "fail.test") {
        // 02 marks an error, then come code 7, length 5 and the text. This is the message the
        // adapter test expects from its first read.
        co_await c->Write(Bytes(std::string("\x02\x07\x05hello", 8)));
        co_return;
      }
      if (req->command == kCommandUDP) {
        // The success status is sent once, before the first datagram. Later writes are packets
        // without a status byte.
        co_await c->Write(Bytes(std::string("\x00", 1)));
        co_await ServeUDP(c, buf);
        co_return;
      }
      // The reply must open with the status byte 00. It goes in front of the early data, so both
      // leave in one write; without early data the status goes alone.
      rest.insert(rest.begin(), std::byte{0});
      if ((co_await c->Write(rest)).err) co_return;
      bool ended = false;
      for (;;) {
        IoResult r = co_await c->Read(buf);
        if (r.err && r.err.Is(ss::ErrZeroChunk())) {
          // Tells the client's orderly end of a request from a read or write error, after which
          // the connection can't be reused.
          ended = true;
          ++s->ended;
          break;
        }
        if (r.err) break;
        if ((co_await c->Write(std::span(buf).first(r.n))).err) break;
      }
      // Versions 1 and 3 get one request per connection, so even an orderly end closes them.
      if (!ended || s->version != 2) break;
      // Answers the client's end mark with our own, which closes this reply and leaves the
      // connection ready for the next request header.
      if ((co_await c->WriteZeroChunk()).err) break;
    }
    raw->Close();
  }

  // Client packets: 01, the destination, the payload. Answers 04/06, that address, the payload.
  static Task<void> ServeUDP(std::shared_ptr<ss::Conn> c, std::vector<std::byte>& buf) {
    // Each read is taken as one whole client packet and each write answers with one, so a
    // datagram's borders are those of the codec's chunks. `buf` belongs to Serve, which waits for
    // this task and so keeps it alive.
    for (;;) {
      IoResult r = co_await c->Read(buf);
      // At least two bytes are needed, because the second one decides the form of the address.
      if (r.err || r.n < 2) co_return;
      auto p = std::span(buf).first(r.n);
      std::vector<std::byte> out;
      size_t payload_at = 0;
      // Byte 1 is the length of a name, and zero means an IP address: its version is at 2 and the
      // address starts at 3.
      if (p[1] == std::byte{0}) {
        const bool v4 = p[2] == std::byte{4};
        const size_t alen = v4 ? 4 : 16;
        out.push_back(v4 ? std::byte{4} : std::byte{6});
        // Copies address and port unchanged as the answer's source. For IPv4 these are bytes 3 to
        // 8 and the payload starts at 9; for IPv6 it starts at 21.
        out.insert(out.end(), p.begin() + 3, p.begin() + 3 + alen + 2);
        payload_at = 3 + alen + 2;
      } else {
        co_return;  // names are not resolved here
      }
      out.insert(out.end(), p.begin() + payload_at, p.end());
      if ((co_await c->Write(out)).err) co_return;
    }
  }

  std::shared_ptr<net::TcpListener> listener_;
};

adapter::outbound::SnellOption Option(uint16_t port, int version) {
  adapter::outbound::SnellOption o;
  o.Name = "snell";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Psk = "pre-shared";
  o.Version = version;
  // NewSnell refuses UDP for versions 1 and 2, so it is switched on only where it is accepted.
  o.UDP = version == 3;
  return o;
}

TEST(SnellAdapter, StreamsForEveryVersion) {
  testing::CoRunner run;
  for (int version : {0, 1, 2, 3}) {
    SCOPED_TRACE(fmt::format("version {}", version));
    // An option of version 0 means version 1, so the server must speak version 1 to it.
    SnellServer server(run.executor(), "pre-shared", version == 0 ? 1 : version);
    auto adapter = test::Made(adapter::outbound::NewSnell(Option(server.Port(), version)));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->Version(), version == 0 ? 1 : version);
    EXPECT_TRUE(adapter->SupportUOT());
    for (int i = 0; i < 3; ++i) {
      auto conn = run.Run(test::Dial(adapter, test::Dest("target.test:8443")));
      ASSERT_TRUE(conn) << conn.error().Message();
      // The changing seed, 11 to 13, keeps one round's data from passing as another's.
      run.Run(test::ExpectEcho(*conn, 11 + i, {}, 100000));
      if (version == 2) {
        // The stream goes back to the pool after its close, ending its request with a zero chunk.
        ASSERT_TRUE(run.Run(testing::Eventually([&] { return server.ended.load() == i + 1; })));
      }
    }
    // Version 2 carries the later requests on the first connection.
    EXPECT_EQ(server.accepted.load(), version == 2 ? 1 : 3);
    std::lock_guard lock(server.mu);
    // All three requests must be recorded with their target, also in version 2, where they share
    // one connection.
    EXPECT_EQ(server.requests, std::vector<std::string>(3, "target.test:8443"));
  }
}

TEST(SnellAdapter, BehindBothDisguisesThroughObfsServer) {
  FERROX_REQUIRE_PROGRAM("obfs-server");
  testing::CoRunner run;
  for (int version : {1, 2, 3}) {
    SnellServer server(run.executor(), "pre-shared", version);
    for (std::string mode : {"http", "tls"}) {
      SCOPED_TRACE(fmt::format("version {} {}", version, mode));
      const uint16_t obfs_port = test::FreePort();
      // The adapter connects to `obfs_port`, where this program removes the disguise and forwards
      // the plain Snell stream to our server's port.
      test::PeerProcess obfs({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(obfs_port), "--obfs", mode, "-r",
                              "127.0.0.1:" + std::to_string(server.Port())});
      // The process needs time to start. A dial before it listens would be refused.
      ASSERT_TRUE(obfs.WaitForPort(obfs_port)) << obfs.Output();
      auto o = Option(obfs_port, version);
      auto opts = common::yaml::Parse(fmt::format("mode: {}\nhost: cdn.test", mode));
      ASSERT_TRUE(opts);
      o.ObfsOpts = *opts;
      auto adapter = test::Made(adapter::outbound::NewSnell(o));
      ASSERT_TRUE(adapter);
      for (uint32_t seed : {1u, 2u}) {
        auto conn = run.Run(test::Dial(adapter, test::Dest("target.test:80")));
        ASSERT_TRUE(conn) << conn.error().Message();
        run.Run(test::ExpectEcho(*conn, seed, {}, 50000));
      }
    }
  }
}

// Covers what a caller sees when the server refuses a request, how an empty destination is named,
// and a datagram's round trip over version 3.
TEST(SnellAdapter, ErrorReplyAndUdpInVersion3) {
  testing::CoRunner run;
  SnellServer server(run.executor(), "pre-shared", 3);
  auto adapter = test::Made(adapter::outbound::NewSnell(Option(server.Port(), 3)));
  ASSERT_TRUE(adapter);

  auto conn = run.Run(test::Dial(adapter, test::Dest("fail.test:1")));
  // The dial succeeds although the server refuses the target: the error reply is only met by the
  // first read.
  ASSERT_TRUE(conn);
  std::vector<std::byte> buf(16);
  IoResult r = run.Run((*conn)->Read(buf));
  EXPECT_EQ(r.err.Message(), "server reported code: 7, message: hello");
  (*conn)->Close();

  // A record with neither a host nor an IP names "<nil>".
  auto bare = std::make_shared<constant::Metadata>();
  // Only the port is set. The text "<nil>" then travels as an ordinary host name, and the server
  // echoes for it like for any other.
  bare->DstPort = 80;
  auto nil = run.Run(test::Dial(adapter, bare));
  ASSERT_TRUE(nil);
  run.Run(test::ExpectEcho(*nil, 5, {}, 10));
  {
    // The echo above has finished, so the request is already recorded. The block frees the mutex
    // before the UDP part, where Serve needs it to add its own entry.
    std::lock_guard lock(server.mu);
    EXPECT_EQ(server.requests.back(), "<nil>:80");
  }

  auto pc = run.Run(test::Listen(adapter, test::Dest("127.0.0.1:5353", constant::NetWork::kUDP)));
  ASSERT_TRUE(pc) << pc.error().Message();
  // Nothing has to listen on port 5353: the test server answers itself and gives the destination
  // as source, which is why `from` equals the address sent to.
  auto d = run.Run(test::RoundTrip(*pc, "datagram", test::LoopbackUdp(5353)));
  EXPECT_EQ(d.data, "datagram");
  EXPECT_EQ(d.from, "127.0.0.1:5353");
  (*pc)->Close();
}

TEST(SnellAdapter, OptionChecks) {
  struct Case {
    const char* name;
    int version;
    bool udp;
    // No value leaves the obfs options out entirely, while "" passes a mode that is present but
    // empty.
    std::optional<std::string> obfs_mode;
    std::string err;
  };
  // Only construction is tested and nothing is dialled, so port 1 serves just to show up in the
  // obfs error text.
  const Case cases[] = {
      {"v2 udp", 2, true, {}, "snell version 2 not support UDP"},
      {"v1 udp", 1, true, {}, "snell version 1 not support UDP"},
      {"v4", 4, false, {}, "snell version error: 4"},
      {"bad obfs", 3, false, "websocket", "snell 127.0.0.1:1 obfs mode error: websocket"},
      {"http obfs", 3, false, "http", ""},
      {"empty obfs", 1, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Option(1, c.version);
    // Replaces the value Option() derived from the version, so that the refused pairs can be
    // built.
    o.UDP = c.udp;
    if (c.obfs_mode) {
      // The quotes keep an empty mode an empty string; without them YAML would read it as null.
      auto opts = common::yaml::Parse(fmt::format("mode: \"{}\"", *c.obfs_mode));
      ASSERT_TRUE(opts);
      o.ObfsOpts = *opts;
    }
    auto made = adapter::outbound::NewSnell(o);
    EXPECT_EQ(made ? "" : made.error().Message(), c.err);
  }
}

TEST(SnellPool, AgeAndCapacity) {
  // Time moves only through Advance(), so the ages below are exact however slowly the test runs.
  ScopedManualClock clock;
  testing::CoRunner run;
  SnellServer server(run.executor(), "k", 2);
  // The factory refers to `server`, which is declared before the pool and so outlives it. Each
  // call opens a connection, and `accepted` therefore counts how often the pool couldn't reuse
  // one.
  auto pool = std::make_shared<Pool>([&](context::ContextPtr) -> Task<Result<SnellPtr>> {
    auto c = co_await net::TcpConn::Dial(co_await asio::this_coro::executor,
                                         {asio::ip::make_address("127.0.0.1"), server.Port()});
    if (!c) co_return c.error();
    co_return NewSnell(*c, "k", 2);
  });
  // Takes `n` connections at once, runs one request on each and gives them all back.
  auto cycle = [&](size_t n, size_t idle_after) {
    // Holds all taken connections until the loop is done. Giving each back at once would let the
    // next Get() return it again, and fewer than `n` would be in use. A failed ASSERT in here only
    // leaves the lambda, not the test.
    std::vector<net::ConnPtr> conns;
    for (size_t i = 0; i < n; ++i) {
      auto c = run.Run(pool->Get());
      ASSERT_TRUE(c) << c.error().Message();
      EXPECT_FALSE(run.Run(WriteHeader(**c, "t.test", 1, 2)));
      run.Run([](net::ConnPtr c) -> Task<void> {
        co_await c->Write(Bytes("ping"));
        std::array<std::byte, 4> back;
        // Reads exactly the four echoed bytes, even if they come in pieces, so no reply data is
        // left over when the connection goes back.
        IoResult r = co_await net::ReadFull(*c, back);
        EXPECT_FALSE(r.err) << r.err.Message();
      }(*c));
      conns.push_back(*c);
    }
    for (auto& c : conns) c->Close();
    // A connection returns to the pool some time after Close(), so the idle count has to be waited
    // for.
    ASSERT_TRUE(run.Run(testing::Eventually([&] { return pool->Idle() == idle_after; })));
  };
  cycle(11, 10);  // the eleventh is closed instead of kept
  EXPECT_EQ(server.accepted.load(), 11);
  // All ten come from the pool, so the server's count stays at 11.
  cycle(10, 10);
  EXPECT_EQ(server.accepted.load(), 11);

  clock->Advance(Pool::kMaxAge);
  cycle(1, 10);  // exactly the maximum age is still good
  EXPECT_EQ(server.accepted.load(), 11);
  // One millisecond past the limit also covers the connection the previous cycle gave back. The
  // idle count of 1 shows that the other old ones were dropped and not merely passed over.
  clock->Advance(Pool::kMaxAge + std::chrono::milliseconds(1));
  cycle(1, 1);  // every waiting one is now too old: a new one is made
  EXPECT_EQ(server.accepted.load(), 12);
}

}  // namespace
}  // namespace ferrox::transport::snell
