// Shared pieces of the multiplexer tests: hex fixtures, session pairs over loopback TCP, echo
// streams, and a session whose peer is hand-written bytes on an in-memory pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/deadline/pipe.hpp"
#include "common/net/read_full.hpp"
#include "transport/mux/preamble.hpp"
#include "transport/mux/session.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::transport::mux::testing_mux {

namespace net = common::net;
using namespace asio::experimental::awaitable_operators;
using testing_ss::Loopback;
using testing_ss::RandomPayload;

// Bytes from hex text; spaces are for reading only.
inline std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

using MakeCodec = std::function<std::unique_ptr<Codec>()>;

inline Task<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *net::TcpListener::Listen(ex, Loopback(0));
  auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*dialed, *accepted};
}

// A client and a server session over one loopback TCP connection; closed when the pair goes.
struct SessionPair {
  SessionPair(SessionPtr c, SessionPtr s) : client(std::move(c)), server(std::move(s)) {}
  SessionPair(SessionPair&&) = default;  // a moved-from pair closes nothing
  SessionPair& operator=(SessionPair&&) = default;
  SessionPtr client;
  SessionPtr server;
  ~SessionPair() {
    if (client) client->Close();
    if (server) server->Close();
  }
};

// With `padded`, both carriers go through the padding layer, opened by the client's preamble
// (sent at once, with an empty first record) and read by the server before its session starts.
// `make_server`, when given, builds the server's codec (for flavours whose codec knows its side).
inline Task<SessionPair> Sessions(const MakeCodec& make, SessionOptions options = {}, bool padded = false,
                                  const MakeCodec& make_server = nullptr) {
  auto [a, b] = co_await TcpPair();
  if (padded) {
    std::vector<std::byte> preamble;
    AppendPreamble(Protocol::kSmux, true, preamble);
    a = std::make_shared<PaddingConn>(a, kPaddedRecords, std::move(preamble));
    co_await a->Write(std::span<const std::byte>{});
    auto p = co_await ReadPreamble(*b, true);
    EXPECT_TRUE(p.has_value());
    b = std::make_shared<PaddingConn>(b, kPaddedRecords);
  }
  options.client = true;
  auto client = Session::Start(a, make(), options);
  options.client = false;
  auto server = Session::Start(b, make_server ? make_server() : make(), options);
  co_return SessionPair{client, server};
}

inline Task<void> Echo(StreamPtr s) {
  std::vector<std::byte> buf(16384);
  for (;;) {
    auto r = co_await s->Read(buf);
    if (r.n > 0 && (co_await s->Write(std::span(buf).first(r.n))).err) break;
    if (r.err) break;
  }
  s->Close();
}

// Accepts and echoes every stream until the session ends.
inline Task<void> EchoServer(SessionPtr server) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto s = co_await server->Accept();
    if (!s) co_return;
    ferrox::testing::Spawn(ex, Echo(*s));
  }
}

// Sends `size` bytes on a new stream and checks that the same bytes come back.
inline Task<bool> EchoOnce(SessionPtr client, size_t size, uint32_t seed) {
  auto opened = co_await client->Open();
  if (!opened) co_return false;
  StreamPtr s = *opened;
  const auto payload = RandomPayload(size, seed);
  std::vector<std::byte> back(size);
  auto write = [&]() -> Task<IoResult> { co_return co_await s->Write(payload); };
  auto [w, r] = co_await (write() && net::ReadFull(*s, back));
  s->Close();
  EXPECT_FALSE(w.err) << w.err.Message();
  EXPECT_FALSE(r.err) << r.err.Message();
  co_return !w.err && !r.err && back == payload;
}

// Waits until `done()` holds, giving up only when `progress()` stands still for `stall`: a bound
// that catches a hang without asking a loaded machine for any speed. False when it gave up.
inline Task<bool> UntilDoneOrStalled(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                                     std::chrono::milliseconds stall = std::chrono::seconds(30)) {
  uint64_t last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!done()) {
    co_await ferrox::testing::Sleep(std::chrono::milliseconds(5));
    if (const uint64_t now = progress(); now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > stall) {
      co_return false;
    }
  }
  co_return true;
}

// One side of a session driven with hand-made frames over an in-memory pipe.
struct RawPeer {
  std::shared_ptr<net::deadline::PipeConn> raw;
  SessionPtr session;
  ~RawPeer() { session->Close(); }
};

inline RawPeer WithRawPeer(const Executor& ex, std::unique_ptr<Codec> codec, bool client, SessionOptions options = {}) {
  auto [raw, carrier] = net::deadline::Pipe(ex);
  options.client = client;
  return {raw, Session::Start(carrier, std::move(codec), options)};
}

// Sends `wire` to a server session over a raw client, reading and dropping what the session
// answers so that its writer never waits, and returns the error the session ended with (empty
// when it still runs after a bounded wait).
inline Task<Error> ServerErrorAfter(std::unique_ptr<Codec> codec, std::vector<std::byte> wire) {
  auto ex = co_await asio::this_coro::executor;
  auto peer = WithRawPeer(ex, std::move(codec), false);
  ferrox::testing::Spawn(ex, [raw = peer.raw]() -> Task<void> {
    std::array<std::byte, 256> sink;
    while (!(co_await raw->Read(sink)).err) {
    }
  });
  ferrox::testing::Spawn(ex, [raw = peer.raw, wire = std::move(wire)]() -> Task<void> { co_await raw->Write(wire); });
  co_await ferrox::testing::Eventually([&] { return peer.session->IsClosed(); });
  co_return peer.session->Err();
}

}  // namespace ferrox::transport::mux::testing_mux
