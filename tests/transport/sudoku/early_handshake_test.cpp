// The key exchange inside a tunnel's opening round trip: flights made and answered in memory under
// several table sets, both ends keyed and moving data; the refusals (a replayed flight, a flight
// under none of the server's tables, an answer to another client's flight); and our tunnel client
// against our tunnel server over loopback in every tunnel mode, keyed without a handshake on the
// tunnel itself, and falling back to the full handshake when the server answers without a flight.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "common/net/deadline/pipe.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/hash.hpp"
#include "support/co_run.hpp"
#include "support/tap_conn.hpp"
#include "transport/sudoku/early_handshake.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/pair_configs.hpp"
#include "transport/sudoku/replay.hpp"

namespace ferrox::transport::sudoku {
namespace {

using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
using obfs::sudoku::TablePtr;
namespace net = common::net;
namespace httpmask = obfs::httpmask;
using namespace pair_test;

// `name` takes the value of a Result, or the test fails and the coroutine ends.
#define EARLY_VALUE(name, expr)                          \
  auto name##_result = (expr);                           \
  if (!name##_result) {                                  \
    ADD_FAILURE() << name##_result.error().Message();    \
    co_return;                                           \
  }                                                      \
  auto name = std::move(*name##_result);

// A config with a non-empty list of tables uses that list, and its single table is ignored.
// Otherwise the single table becomes a list of one, so callers handle both kinds of config the
// same way.
std::vector<TablePtr> TablesOf(const ProtocolConfig& cfg) {
  return cfg.tables.empty() ? std::vector<TablePtr>{cfg.table} : cfg.tables;
}

// Takes the record settings from the same config that later goes to ServerHandshake, so the early
// answer and the data after it are described alike. The values are matched by position, so their
// order has to follow the field order of EarlyCodecConfig.
EarlyCodecConfig ServerCodec(const ProtocolConfig& cfg) {
  return {ServerAEADSeed(cfg.key), cfg.aead_method, cfg.enable_pure_downlink, cfg.padding_min, cfg.padding_max};
}

// The lambda holds the store by shared pointer, so the store lives as long as any copy of the
// callback. Copies also share one set of seen nonces, and a repeat is noticed only because of
// that.
ReplayAllowFunc AllowWith(std::shared_ptr<ReplayProtector> store) {
  return [store](const std::string& user, const std::array<uint8_t, 16>& nonce, WallTime now) {
    return store->Allow(user, nonce, now);
  };
}

TEST(SudokuEarlyHandshake, FlightsKeyBothEnds) {
  const PairSetup setups[] = {
      {"one ascii table", "prefer_ascii", {}, {}},
      {"entropy, packed downlink", "prefer_entropy", {}, {}, false, "aes-128-gcm"},
      {"the client's table among several", "prefer_entropy", {"vvxppvvx"}, {"xppvvvvx", "vvvvxppx", "vvxppvvx"}},
      {"ascii up, entropy down, several patterns", "up_ascii_down_entropy", {"xppvvvvx", "vvvvxppx"},
       {"xppvvvvx", "vvvvxppx"}},
      {"no record protection", "prefer_ascii", {}, {}, true, "none"},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    auto [ccfg, scfg] = Configs(s);
    // Built once per setup, outside the round loop, so all three rounds share one replay store.
    // Each round passes only if its flight carries a nonce the earlier rounds did not use.
    auto hook = NewServerEarlyHandshake(ServerCodec(scfg), TablesOf(scfg), AllowWith(std::make_shared<ReplayProtector>()));
    for (int round = 0; round < 3; ++round) {  // the client's random pick varies
      CoRunner run;
      run.Run([&]() -> Task<void> {
        EARLY_VALUE(client, co_await NewClientEarlyHandshake(ccfg));
        EXPECT_FALSE(client->ready());
        // The null connection is deliberate: the call has to be refused for not being ready before
        // the connection matters at all.
        EXPECT_EQ(client->wrap_conn(nullptr).error().Message(), "early handshake not completed");
        EARLY_VALUE(prepared, co_await hook->prepare(client->request_payload));
        EXPECT_EQ(prepared.user_hash, common::utils::HexString(KIPUserHashFromKey(kPrivate)));
        // handle_response returns an Error that tests true on failure, hence the negation. Only
        // after this success does the client turn ready and wrap_conn become usable.
        CO_ASSERT(!(co_await client->handle_response(prepared.response_payload)));
        EXPECT_TRUE(client->ready());

        // The request and response payloads were handed over in memory, so this pipe is created
        // after the key exchange and joins two ends that already have their keys.
        auto [a, b] = net::deadline::Pipe(co_await asio::this_coro::executor);
        EARLY_VALUE(c, client->wrap_conn(a));
        EARLY_VALUE(keyed, prepared.wrap_conn(b));
        // The server handshake takes such a connection as it is.
        auto early = std::make_shared<httpmask::EarlyHandshakeConn>(keyed, prepared.user_hash);
        // Turns the HTTP disguise off for the ServerHandshake call below. scfg is captured by
        // reference, so the setting stays for the later rounds, while the hook was given its codec
        // values and tables before this.
        scfg.disable_http_mask = true;
        EARLY_VALUE(served, co_await ServerHandshake(early, &scfg));
        EXPECT_EQ(served.second.user_hash, prepared.user_hash);
        // The two directions have different lengths, so data that came back on the wrong side
        // could not compare equal.
        const std::string up = Payload(70000, 1), down = Payload(90001, 2);
        // All four operations run together and the await ends when the last one is done. Awaiting
        // a write on its own could wait for a reader that has not started yet.
        auto [w1, w2, got_up, got_down] =
            co_await (c->Write(up) && served.first->Write(down) && ReadN(*served.first, up.size()) &&
                      ReadN(*c, down.size()));
        // EXPECT_TRUE on the comparison keeps a failure from printing tens of thousands of raw
        // bytes, as EXPECT_EQ would.
        EXPECT_TRUE(got_up == up);
        EXPECT_TRUE(got_down == down);
        c->Close();
        served.first->Close();
      }());
    }
  }
}

TEST(SudokuEarlyHandshake, Refusals) {
  auto [ccfg, scfg] = Configs({"ascii", "prefer_ascii", {}, {}});
  auto [other_client, other_server] = Configs({"others", "prefer_entropy", {"xppvvvvx"}, {"vvvvxppx"}});
  const auto codec = ServerCodec(scfg);
  const auto tables = TablesOf(scfg);
  // One store serves every call in this test, so the order of calls matters: the first flight has
  // to be accepted once before its repeat can be refused.
  const auto allow = AllowWith(std::make_shared<ReplayProtector>());
  CoRunner run;
  run.Run([&]() -> Task<void> {
    EARLY_VALUE(first, co_await NewClientEarlyHandshake(ccfg));
    // Made from the same config as the first flight, so its answer can be decrypted by either
    // client. Only the nonce tells the two exchanges apart.
    EARLY_VALUE(second, co_await NewClientEarlyHandshake(ccfg));
    EARLY_VALUE(answer, co_await ProcessEarlyClientPayload(codec, tables, allow, first->request_payload));
    auto replayed = co_await ProcessEarlyClientPayload(codec, tables, allow, first->request_payload);
    // Reading error() from a successful result is not allowed, so an unexpected success is turned
    // into an empty string, which then fails the comparison.
    EXPECT_EQ(replayed ? "" : replayed.error().Message(), "replay detected");

    // An answer meant for another client's flight decrypts but echoes the wrong nonce.
    Error mismatch = co_await second->handle_response(answer.response_payload);
    EXPECT_EQ(mismatch.Message(), "early handshake nonce mismatch");
    // A refused answer leaves the client not ready, and the object can still be given another
    // answer, as the next call does.
    EXPECT_FALSE(second->ready());
    Error garbage = co_await second->handle_response({1, 2, 3, 4});
    EXPECT_TRUE(garbage.Message().starts_with("read early server hello failed: ")) << garbage.Message();

    // A flight under none of the server's tables: the first table's attempt is what is reported.
    auto stranger = co_await ProcessEarlyClientPayload(codec, TablesOf(other_server), allow, first->request_payload);
    // Produces the reference error by trying the first table alone. The comparison below then
    // holds whatever the exact wording of that error is.
    auto first_alone = co_await ProcessEarlyClientPayload(codec, {TablesOf(other_server)[0]}, allow,
                                                          first->request_payload);
    CO_ASSERT(!stranger && !first_alone);
    EXPECT_EQ(stranger.error().Message(), first_alone.error().Message());

    auto empty = co_await ProcessEarlyClientPayload(codec, tables, allow, {});
    EXPECT_EQ(empty ? "" : empty.error().Message(), "empty early payload");
    // The second flight has not been shown to the server yet, so this refusal comes from the empty
    // table list and cannot be a replay.
    auto none = co_await ProcessEarlyClientPayload(codec, {}, allow, second->request_payload);
    EXPECT_EQ(none ? "" : none.error().Message(), "no tables configured");
  }());
}

// Our tunnel server on a loopback port: every tunnel stream it hands back meets the server
// handshake and then an echo.
class EchoTunnelServer {
 public:
  // Keeps its own copy of the config with the HTTP disguise off, because the tunnel has already
  // dealt with HTTP by the time ServerHandshake sees the stream. With `early` false no hook is
  // set, and clients have to run the full handshake.
  EchoTunnelServer(Executor ex, const ProtocolConfig& cfg, std::string mode, bool early) : cfg_(cfg) {
    cfg_.disable_http_mask = true;
    httpmask::TunnelServerOptions o;
    o.mode = std::move(mode);
    o.path_root = "edge";
    o.auth_key = ServerAEADSeed(cfg.key);
    if (early) {
      o.early_handshake =
          NewServerEarlyHandshake(ServerCodec(cfg), TablesOf(cfg), AllowWith(std::make_shared<ReplayProtector>()));
    }
    server_ = httpmask::TunnelServer::New(std::move(o));
    // Port 0 lets the system choose a free port, which Port() reads back from the listener.
    listener_ = *net::TcpListener::Listen(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The coroutine shares ownership of the listener, the server and the counter, but gets the
    // config as a plain pointer into this object. The object therefore has to outlive every
    // handshake that reads it.
    common::runtime::Spawn(ex, Accept(listener_, server_, &cfg_, early_streams_));
  }
  // Closing the listener makes the pending Accept return an error, which ends the accept loop.
  // Connections already being served are not closed here.
  ~EchoTunnelServer() { listener_->Close(); }
  uint16_t Port() const { return listener_->LocalEndpoint().port(); }
  int EarlyStreams() const { return *early_streams_; }

 private:
  static Task<void> Accept(std::shared_ptr<net::TcpListener> l, httpmask::TunnelServerPtr server,
                           const ProtocolConfig* cfg, std::shared_ptr<std::atomic<int>> early) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      // Each connection gets its own coroutine, so a long echo does not hold up the next accept.
      common::runtime::Spawn(co_await asio::this_coro::executor, Serve(*c, server, cfg, early));
    }
  }
  static Task<void> Serve(net::ConnPtr c, httpmask::TunnelServerPtr server, const ProtocolConfig* cfg,
                          std::shared_ptr<std::atomic<int>> early) {
    httpmask::Handled h = co_await server->HandleConn(c);
    // Only a connection that starts a tunnel goes on to the handshake and the echo. Every other
    // result ends here.
    if (h.result != httpmask::HandleResult::kStartTunnel) co_return;
    // Counts the streams that the early hook has keyed, before ServerHandshake takes them over.
    // The test uses the count to tell which path was taken.
    if (httpmask::EarlyHandshakeUserHash(h.conn)) ++*early;
    auto keyed = co_await ServerHandshake(h.conn, cfg);
    if (!keyed) {
      h.conn->Close();
      co_return;
    }
    std::vector<std::byte> buf(32 * 1024);
    for (;;) {
      IoResult r = co_await keyed->first->Read(buf);
      // Bytes are echoed before the read error is looked at, so data that arrives together with
      // the end of the stream is still sent back.
      if (r.n > 0 && (co_await keyed->first->Write(std::span(buf).first(r.n))).err) break;
      if (r.err) break;
    }
    keyed->first->Close();
  }

  ProtocolConfig cfg_;
  httpmask::TunnelServerPtr server_;
  std::shared_ptr<net::TcpListener> listener_;
  std::shared_ptr<std::atomic<int>> early_streams_ = std::make_shared<std::atomic<int>>(0);
};

TEST(SudokuEarlyHandshake, TunnelModesOverLoopback) {
  auto [ccfg, scfg] = Configs({"tunnel", "prefer_entropy", {"vvxppvvx"}, {"xppvvvvx", "vvxppvvx"}, false});
  struct Case {
    std::string mode;
    bool server_early;
  };
  for (const Case& c : {Case{"stream", true}, Case{"poll", true}, Case{"ws", true}, Case{"stream", false},
                        Case{"ws", false}}) {
    SCOPED_TRACE(c.mode + (c.server_early ? " with" : " without") + " the server's early hook");
    CoRunner run;
    EchoTunnelServer server(run.executor(), scfg, c.mode, c.server_early);
    int upgrades = 0;
    run.Run([&]() -> Task<void> {
      // The client offers a flight in every case, even to a server without the hook. The server's
      // answer decides whether the full handshake is needed.
      EARLY_VALUE(early, co_await NewClientEarlyHandshake(ccfg));
      httpmask::TunnelDialOptions o;
      o.mode = c.mode;
      o.path_root = "edge";
      o.auth_key = ClientAEADSeed(ccfg.key);
      o.dial = [](const context::ContextPtr&, const std::string& host, uint16_t port) -> Task<Result<net::ConnPtr>> {
        auto ex = co_await asio::this_coro::executor;
        CO_TRY(auto conn, co_await net::TcpConn::Dial(ex, {asio::ip::make_address(host), port}));
        co_return net::ConnPtr(conn);
      };
      o.early_handshake = early;
      // The upgrade callback owns this copy, so the config stays valid however long the callback
      // is kept, and ccfg itself is left unchanged for the next case.
      auto inner = std::make_shared<ProtocolConfig>(ccfg);
      inner->disable_http_mask = true;
      o.upgrade = [&upgrades, inner](net::ConnPtr tunnel) -> Task<Result<net::ConnPtr>> {
        ++upgrades;
        CO_TRY(auto keyed, co_await ClientHandshake(std::move(tunnel), inner.get()));
        co_return net::ConnPtr(keyed);
      };
      EARLY_VALUE(conn, co_await httpmask::DialTunnel(context::Context::Background(),
                                                                 fmt::format("127.0.0.1:{}", server.Port()), o));
      const std::string up = Payload(1 << 20, 5);
      // Writing and reading have to overlap. The server echoes 32 KiB at a time, at least 32
      // passes for this 1 MiB, and if nobody read the echo its writes could stall, then its reads,
      // and finally our write.
      auto [w, back] = co_await (conn->Write(up) && ReadN(*conn, up.size()));
      EXPECT_TRUE(back == up);
      conn->Close();
    }(), std::chrono::seconds(120));
    // The two counters are opposites: a keyed tunnel gives 0 upgrades and 1 early stream, a
    // fallback gives 1 upgrade and 0 early streams.
    EXPECT_EQ(upgrades, c.server_early ? 0 : 1);
    EXPECT_EQ(server.EarlyStreams(), c.server_early ? 1 : 0);
  }
}

}  // namespace
}  // namespace ferrox::transport::sudoku
