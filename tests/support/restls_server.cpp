#include "support/restls_server.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/net/read_full.hpp"
#include "common/net/relay.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/messages.hpp"
#include "support/co_run.hpp"
#include "transport/restls/record.hpp"

namespace ferrox::test {
namespace {

namespace net = common::net;
namespace engine = component::tls::engine;
namespace restls = transport::restls;
using Record = std::vector<std::byte>;

asio::ip::tcp::endpoint RestlsLoopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

Task<Result<Record>> ReadTlsRecord(net::Conn& c) {
  Record r(5);
  if (auto got = co_await net::ReadFull(c, r); got.err) co_return got.err;
  r.resize(5 + (size_t(r[3]) << 8 | size_t(r[4])));
  if (auto got = co_await net::ReadFull(c, std::span(r).subspan(5)); got.err) co_return got.err;
  co_return r;
}

engine::ByteView View(std::span<const std::byte> s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One client connection.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<RestlsServer::State> state, net::ConnPtr client, net::ConnPtr handshake)
      : state_(std::move(state)), client_(std::move(client)), hs_(std::move(handshake)),
        secret_(restls::DeriveSecret(state_->password)) {}

  Task<void> Run() {
    if (!co_await Handshake()) {
      ++state_->relayed;
      co_await net::Relay(client_, hs_);
      co_return;
    }
    ++state_->authenticated;
    auto target = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, RestlsLoopback(state_->target_port));
    if (!target) {
      client_->Close();
      hs_->Close();
      co_return;
    }
    target_ = *target;
    using namespace asio::experimental::awaitable_operators;
    co_await (ClientToTarget() && TargetToClient());
    client_->Close();
    target_->Close();
    hs_->Close();
  }

 private:
  restls::RecordKey Key(restls::Direction d) const { return {&secret_, server_random_, d}; }

  // Relays the handshake and checks it; false when the rest must be relayed as it is (what was
  // read has been passed on).
  Task<bool> Handshake() {
    auto hello = co_await ReadTlsRecord(*client_);
    if (!hello) co_return false;
    (void)co_await hs_->Write(*hello);
    if ((*hello)[0] != std::byte{0x16} || hello->size() < 9) co_return false;
    auto info = engine::ParseClientHello(View(std::span(*hello).subspan(9)));
    if (!info || info->session_id.size() != 32 ||
        std::find(info->versions.begin(), info->versions.end(), 0x0304) == info->versions.end()) {
      co_return false;
    }
    std::vector<restls::KeyShareEntry> shares;
    for (const auto& s : info->key_shares) shares.push_back({s.group, std::as_bytes(std::span(s.key))});
    std::vector<std::span<const std::byte>> ids;
    for (const auto& id : info->psk_identities) ids.push_back(std::as_bytes(std::span(id.identity)));
    const auto auth = restls::HelloAuth(secret_, shares, ids);
    if (!std::equal(auth.begin(), auth.end(), reinterpret_cast<const std::byte*>(info->session_id.data()))) {
      co_return false;
    }

    auto sh = co_await ReadTlsRecord(*hs_);
    if (!sh) co_return false;
    (void)co_await client_->Write(*sh);
    if ((*sh)[0] != std::byte{0x16} || sh->size() < 9) co_return false;
    auto parsed = engine::ParseServerHello(View(std::span(*sh).subspan(9)));
    if (!parsed || parsed->retry || parsed->version != 0x0304) co_return false;
    server_random_.assign(reinterpret_cast<const std::byte*>(parsed->random.data()),
                          reinterpret_cast<const std::byte*>(parsed->random.data()) + parsed->random.size());
    // The server's flight: its change_cipher_spec, then the first protected record carries the mask.
    for (;;) {
      auto r = co_await ReadTlsRecord(*hs_);
      if (!r) co_return false;
      if ((*r)[0] == std::byte{0x17}) {
        const auto mask = restls::ServerMask(secret_, server_random_);
        for (size_t i = 0; i < 16 && 5 + i < r->size(); ++i) (*r)[5 + i] ^= mask[i];
        (void)co_await client_->Write(*r);
        break;
      }
      (void)co_await client_->Write(*r);
    }
    // The rest of the server's flight and later records go on in a pump of their own.
    common::runtime::Spawn(co_await asio::this_coro::executor, PumpHandshakeServer(shared_from_this()),
                           "restls test pump");
    auto ccs = co_await ReadTlsRecord(*client_);
    static constexpr std::byte kCcs[] = {std::byte{0x14}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{1},
                                         std::byte{1}};
    if (!ccs || !std::equal(ccs->begin(), ccs->end(), std::begin(kCcs), std::end(kCcs))) co_return false;
    (void)co_await hs_->Write(*ccs);
    auto finished = co_await ReadTlsRecord(*client_);
    if (!finished || (*finished)[0] != std::byte{0x17}) co_return false;
    finished_ = *finished;
    {
      auto guard = co_await out_mu_.ScopedLock();
      finished_seen_ = true;
    }
    (void)co_await hs_->Write(*finished);
    co_return true;
  }

  // Records of the handshake server go to the client; after the client's Finished they count,
  // small ones (its close_notify) are held back, and after more than five counted records in all
  // the handshake server is let go.
  static Task<void> PumpHandshakeServer(std::shared_ptr<Session> self) {
    for (;;) {
      auto r = co_await ReadTlsRecord(*self->hs_);
      if (!r) co_return;
      auto guard = co_await self->out_mu_.ScopedLock();
      if (!self->finished_seen_) {
        (void)co_await self->client_->Write(*r);
        continue;
      }
      if (r->size() < 50) {
        self->held_close_ = *r;
        continue;
      }
      (void)co_await self->client_->Write(*r);
      ++self->to_client_;
      ++self->state_->late_records;
      if (self->to_client_ > 5) {
        self->hs_->Close();
        co_return;
      }
    }
  }

  // Sends one Restls record to the client, padding-only when `data` is empty.
  Task<Error> SendToClient(std::span<const std::byte> data) {
    auto guard = co_await out_mu_.ScopedLock();
    Record out;
    restls::SealRecord(Key(restls::Direction::kToClient), to_client_, {}, std::nullopt, data,
                       data.empty() ? restls::FakePaddingLength() : 0, {}, out);
    ++to_client_;
    co_return (co_await client_->Write(out)).err;
  }

  Task<void> ClientToTarget() {
    for (uint64_t counter = 0;; ++counter) {
      auto r = co_await ReadTlsRecord(*client_);
      if (!r) break;
      auto opened = restls::OpenRecord(Key(restls::Direction::kToServer), counter,
                                       counter == 0 ? std::span<const std::byte>(finished_) : std::span<const std::byte>{},
                                       false, *r);
      if (!opened || !*opened) break;  // the client's close_notify once data flowed, else a fault
      const auto& o = **opened;
      if (o.data_len && (co_await target_->Write(std::span(*r).subspan(o.data_offset, o.data_len))).err) break;
      for (int i = 0; o.command.respond && i < o.command.count; ++i) {
        if (co_await SendToClient({})) co_return;
      }
    }
    target_->CloseWrite();
  }

  Task<void> TargetToClient() {
    std::vector<std::byte> buf(restls::kMaxRecordPayload - restls::kRestlsHeaderSize);
    for (;;) {
      auto r = co_await target_->Read(buf);
      if (r.n && co_await SendToClient(std::span(buf).first(r.n))) co_return;
      if (r.err) break;
    }
    auto guard = co_await out_mu_.ScopedLock();
    if (!held_close_.empty()) (void)co_await client_->Write(held_close_);
  }

  const std::shared_ptr<RestlsServer::State> state_;
  const net::ConnPtr client_, hs_;
  net::ConnPtr target_;
  const restls::Secret secret_;
  std::vector<std::byte> server_random_;
  Record finished_;

  common::runtime::AsyncMutex out_mu_;  // writes to the client and what counts them
  bool finished_seen_ = false;
  uint64_t to_client_ = 0;
  Record held_close_;
};

Task<void> AcceptLoop(std::shared_ptr<RestlsServer::State> state, std::shared_ptr<net::TcpListener> listener) {
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    auto hs = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, RestlsLoopback(state->handshake_port));
    if (!hs) {
      (*c)->Close();
      continue;
    }
    auto session = std::make_shared<Session>(state, *c, *hs);
    common::runtime::Spawn(co_await asio::this_coro::executor,
                           [](std::shared_ptr<Session> s) -> Task<void> { co_await s->Run(); }(session),
                           "restls test session");
  }
}

}  // namespace

RestlsServer::RestlsServer(Executor ex, std::string password, uint16_t handshake_port, uint16_t target_port)
    : state_(std::make_shared<State>()) {
  state_->password = std::move(password);
  state_->handshake_port = handshake_port;
  state_->target_port = target_port;
  listener_ = *net::TcpListener::Listen(ex, RestlsLoopback(0));
  ferrox::testing::Spawn(ex, AcceptLoop(state_, listener_));
}

RestlsServer::~RestlsServer() { listener_->Close(); }

uint16_t RestlsServer::Port() const { return listener_->LocalEndpoint().port(); }

}  // namespace ferrox::test
