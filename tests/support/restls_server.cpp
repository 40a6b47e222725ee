/*
 * Accepts client connections, dials the handshake server for each one and runs a Session over the
 * pair. A session forwards the handshake record by record while it looks for the client's proof.
 * It then either falls back to a plain relay or splits into two loops, client to target and target
 * to client. Beside those loops a pump keeps passing on the handshake server's late records. The
 * pump and the target loop both write to the client, so from then on out_mu_ guards each write
 * together with the record count that keys and nonces depend on.
 */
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

// Returns the whole record, header included, so callers find the payload at offset 5. The length
// is big-endian in bytes 3 and 4: a header ending in 01 02 gives 258, and the record is 263 bytes
// long. Bytes read before a failure are not returned.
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
    // Counted before the target is dialled, so a refused target still shows up as an authenticated
    // connection.
    ++state_->authenticated;
    auto target = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, RestlsLoopback(state_->target_port));
    if (!target) {
      client_->Close();
      hs_->Close();
      co_return;
    }
    target_ = *target;
    using namespace asio::experimental::awaitable_operators;
    // Both directions must finish before the closes below run, so a client that has stopped
    // sending can still receive the rest of the target's data.
    co_await (ClientToTarget() && TargetToClient());
    client_->Close();
    target_->Close();
    hs_->Close();
  }

 private:
  // Usable only once Handshake has filled server_random_, since the keys of both directions depend
  // on it.
  restls::RecordKey Key(restls::Direction d) const { return {&secret_, server_random_, d}; }

  // Relays the handshake and checks it; false when the rest must be relayed as it is (what was
  // read has been passed on).
  Task<bool> Handshake() {
    auto hello = co_await ReadTlsRecord(*client_);
    if (!hello) co_return false;
    (void)co_await hs_->Write(*hello);
    // Nine bytes are the record header (5) and the handshake message header (4: type and 24-bit
    // length), so the subspan below stays in range.
    if ((*hello)[0] != std::byte{0x16} || hello->size() < 9) co_return false;
    auto info = engine::ParseClientHello(View(std::span(*hello).subspan(9)));
    // The proof fills the session ID, so it must have the full 32 bytes, which the comparisons
    // here and in Tls12Road read without further checks. TLS 1.3 (0x0304) must be on offer even
    // when the server goes on to pick TLS 1.2.
    if (!info || info->session_id.size() != 32 ||
        std::find(info->versions.begin(), info->versions.end(), 0x0304) == info->versions.end()) {
      co_return false;
    }
    std::vector<restls::KeyShareEntry> shares;
    for (const auto& s : info->key_shares) shares.push_back({s.group, std::as_bytes(std::span(s.key))});
    std::vector<std::span<const std::byte>> ids;
    for (const auto& id : info->psk_identities) ids.push_back(std::as_bytes(std::span(id.identity)));
    // The result is only remembered here, because the version is not known before the ServerHello.
    // Under TLS 1.2 it is ignored and Tls12Road reads the same session ID in another way.
    const auto auth = restls::HelloAuth(secret_, shares, ids);
    const bool tls13_proof =
        std::equal(auth.begin(), auth.end(), reinterpret_cast<const std::byte*>(info->session_id.data()));

    auto sh = co_await ReadTlsRecord(*hs_);
    if (!sh) co_return false;
    (void)co_await client_->Write(*sh);
    if ((*sh)[0] != std::byte{0x16} || sh->size() < 9) co_return false;
    // Bytes 00 00 76 give 118, so the ServerHello ends at offset 127 of the record. Whatever
    // follows it there belongs to the next messages and goes to Tls12Road as `rest`.
    const size_t sh_len = size_t((*sh)[6]) << 16 | size_t((*sh)[7]) << 8 | size_t((*sh)[8]);
    if ((*sh)[5] != std::byte{2} || 9 + sh_len > sh->size()) co_return false;
    auto parsed = engine::ParseServerHello(View(std::span(*sh).subspan(9, sh_len)));
    if (!parsed || parsed->retry) co_return false;
    // Kept before the versions part ways, since both derive the server's mask and the record keys
    // from it.
    server_random_.assign(reinterpret_cast<const std::byte*>(parsed->random.data()),
                          reinterpret_cast<const std::byte*>(parsed->random.data()) + parsed->random.size());
    if (parsed->version != 0x0304) {
      // The ECDHE suites with AES-GCM, whose TLS 1.2 records start with an 8-byte explicit nonce.
      // Under TLS 1.3 gcm_ stays false.
      constexpr uint16_t kGcm[] = {0xc02f, 0xc02b, 0xc030, 0xc02c};
      gcm_ = std::find(std::begin(kGcm), std::end(kGcm), parsed->cipher_suite) != std::end(kGcm);
      const auto* ticket = info->Find(engine::ext::kSessionTicket);
      std::vector<std::byte> sid(reinterpret_cast<const std::byte*>(info->session_id.data()),
                                 reinterpret_cast<const std::byte*>(info->session_id.data()) + 32);
      co_return co_await Tls12Road(std::move(sid), ticket && !ticket->data.empty(),
                                   View(std::span(*sh).subspan(9 + sh_len)));
    }
    if (!tls13_proof) co_return false;
    // The server's flight: its change_cipher_spec, then the first protected record carries the mask.
    for (;;) {
      auto r = co_await ReadTlsRecord(*hs_);
      if (!r) co_return false;
      if ((*r)[0] == std::byte{0x17}) {
        const auto mask = restls::ServerMask(secret_, server_random_);
        // XOR over the first 16 payload bytes, fewer in a shorter record. A client that derives
        // the same mask restores the original by applying it again, while for others the record
        // fails to decrypt.
        for (size_t i = 0; i < 16 && 5 + i < r->size(); ++i) (*r)[5 + i] ^= mask[i];
        (void)co_await client_->Write(*r);
        break;
      }
      (void)co_await client_->Write(*r);
    }
    // The rest of the server's flight and later records go on in a pump of their own.
    common::runtime::Spawn(co_await asio::this_coro::executor, PumpHandshakeServer(shared_from_this()),
                           "restls test pump");
    // The client sends its Finished only after it has the server's whole flight, so the pump must
    // already be running when these reads wait.
    auto ccs = co_await ReadTlsRecord(*client_);
    if (!ccs || !IsCcs(*ccs)) co_return false;
    (void)co_await hs_->Write(*ccs);
    auto finished = co_await ReadTlsRecord(*client_);
    if (!finished || (*finished)[0] != std::byte{0x17}) co_return false;
    // Kept because ClientToTarget needs it to open the first Restls record.
    finished_ = *finished;
    {
      // Set before the Finished is forwarded, so that what the handshake server sends in answer to
      // it already counts in the pump. The lock lets a write that is under way there end first.
      auto guard = co_await out_mu_.ScopedLock();
      finished_seen_ = true;
    }
    (void)co_await hs_->Write(*finished);
    co_return true;
  }

  // The TLS 1.2 flow after the ServerHello (`rest`: what followed it in its record): the curve the
  // server picks, the client's key exchange checked against that curve's MAC in the session ID, and
  // the mask on the server's Finished, over the ciphertext and with nonces parroted when the
  // handshake server's explicit nonce is zero. Full handshakes only: a resumption fails the check.
  Task<bool> Tls12Road(std::vector<std::byte> sid, bool ticket, engine::ByteView rest) {
    // Collects record payloads, as a message may span several records and one record may hold
    // several messages. An empty Next means that more input is needed.
    engine::HandshakeBuffer from_server;
    from_server.Append(rest);
    uint16_t curve = 0;
    for (bool done = false; !done;) {
      for (;;) {
        auto m = from_server.Next();
        if (!m) co_return false;
        if (!*m) break;
        const auto type = static_cast<uint8_t>((*m)->type);
        // ServerKeyExchange (12) with a named curve (3) carries the curve in the next two bytes:
        // 03 00 1d gives 0x001d. ServerHelloDone (14) ends the flight.
        if (type == 12 && (*m)->body.size() >= 3 && (*m)->body[0] == 3) curve = uint16_t((*m)->body[1] << 8 | (*m)->body[2]);
        if (type == 14) done = true;
      }
      if (done) break;
      auto r = co_await ReadTlsRecord(*hs_);
      if (!r) co_return false;
      (void)co_await client_->Write(*r);
      if ((*r)[0] != std::byte{0x16}) co_return false;
      from_server.Append(View(std::span(*r).subspan(5)));
    }
    struct Slot {
      uint16_t curve;
      size_t at, len;
    };
    // The client fills the session ID before it knows which curve the server will pick, so the ID
    // holds one MAC per curve: 11 + 11 + 10 = 32 bytes, or three of 8 when it also offers a
    // ticket. Curve 0x0017 is thus checked at bytes 11 to 21 without a ticket and at 8 to 15 with
    // one.
    const Slot slots3[] = {{0x001d, 0, 11}, {0x0017, 11, 11}, {0x0018, 22, 10}};
    const Slot slots4[] = {{0x001d, 0, 8}, {0x0017, 8, 8}, {0x0018, 16, 8}};
    const Slot* slot = nullptr;
    for (const Slot& s : ticket ? slots4 : slots3) {
      if (s.curve == curve) slot = &s;
    }
    // The client's key exchange, after its certificate when the handshake server asked for one.
    engine::HandshakeBuffer from_client;
    engine::Bytes key;
    while (key.empty()) {
      auto r = co_await ReadTlsRecord(*client_);
      if (!r) co_return false;
      (void)co_await hs_->Write(*r);
      // An unlisted curve, or none seen, leaves slot null and falls back here, after the client's
      // record has been forwarded.
      if ((*r)[0] != std::byte{0x16} || !slot) co_return false;
      from_client.Append(View(std::span(*r).subspan(5)));
      for (;;) {
        auto m = from_client.Next();
        if (!m) co_return false;
        if (!*m) break;
        const auto type = static_cast<uint8_t>((*m)->type);
        // ClientKeyExchange (16) is one length byte and the public key, so a 32-byte key makes a
        // 33-byte body. Besides it only Certificate (11) and CertificateVerify (15) may appear.
        if (type == 16 && !(*m)->body.empty() && size_t((*m)->body[0]) + 1 == (*m)->body.size()) {
          key.assign((*m)->body.begin() + 1, (*m)->body.end());
        } else if (type != 11 && type != 15) {
          co_return false;
        }
      }
    }
    // Sized for the longest slot; only the first slot->len bytes are filled and compared.
    std::array<std::byte, 11> mac;
    restls::Mac(secret_, {std::as_bytes(std::span(key))}, std::span(mac).first(slot->len));
    if (!std::equal(mac.begin(), mac.begin() + static_cast<ptrdiff_t>(slot->len), sid.begin() + static_cast<ptrdiff_t>(slot->at))) {
      co_return false;
    }
    for (int i = 0; i < 2; ++i) {  // the client's change_cipher_spec, then its Finished
      auto r = co_await ReadTlsRecord(*client_);
      if (!r) co_return false;
      (void)co_await hs_->Write(*r);
      if (i == 0 && !IsCcs(*r)) co_return false;
    }
    for (bool changed = false;;) {
      auto r = co_await ReadTlsRecord(*hs_);
      if (!r) co_return false;
      if (changed) {
        const auto mask = restls::ServerMask(secret_, server_random_);
        // Decided before masking, while the nonce bytes are still as the handshake server wrote
        // them. When parroting, the mask starts at 13 instead of 5, so the zero nonce stays
        // visible to the client.
        parrot_ = gcm_ && r->size() >= 13 &&
                  std::all_of(r->begin() + 5, r->begin() + 13, [](std::byte b) { return b == std::byte{0}; });
        if (parrot_) ++state_->parroting;
        const size_t at = parrot_ ? 13 : 5;
        for (size_t i = 0; i < 16 && at + i < r->size(); ++i) (*r)[at + i] ^= mask[i];
        (void)co_await client_->Write(*r);
        break;
      }
      changed = (*r)[0] == std::byte{0x14};
      (void)co_await client_->Write(*r);
    }
    // No lock is needed, as the pump starts only below. Both Finished messages have passed, so it
    // counts from its first record on.
    finished_seen_ = true;
    common::runtime::Spawn(co_await asio::this_coro::executor, PumpHandshakeServer(shared_from_this()),
                           "restls test pump");
    co_return true;
  }

  // Compares length as well as content: exactly 14 03 03 00 01 01 passes.
  static bool IsCcs(const Record& r) {
    static constexpr std::byte kCcs[] = {std::byte{0x14}, std::byte{3}, std::byte{3}, std::byte{0}, std::byte{1},
                                         std::byte{1}};
    return std::equal(r.begin(), r.end(), std::begin(kCcs), std::end(kCcs));
  }

  // Records of the handshake server go to the client; after the client's Finished they count,
  // small ones (its close_notify) are held back, and after more than five counted records in all
  // the handshake server is let go.
  static Task<void> PumpHandshakeServer(std::shared_ptr<Session> self) {
    for (;;) {
      // Read outside the lock, so that a silent handshake server does not block SendToClient.
      auto r = co_await ReadTlsRecord(*self->hs_);
      if (!r) co_return;
      auto guard = co_await self->out_mu_.ScopedLock();
      if (!self->finished_seen_) {
        (void)co_await self->client_->Write(*r);
        continue;
      }
      // The size includes the 5-byte header. A later small record replaces the one held, and
      // TargetToClient sends it after the last data.
      if (r->size() < 50) {
        self->held_close_ = *r;
        continue;
      }
      // The Finished went out with nonce 0, so the record counted as number 0 gets 1, the next 2,
      // whether it comes from here or from SendToClient.
      if (self->parrot_) PutNonce(*r, self->to_client_ + 1);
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
    // Held from sealing to writing, so that records reach the client in the order of the counter
    // they were sealed with.
    auto guard = co_await out_mu_.ScopedLock();
    Record out;
    const auto nonce = parrot_ ? std::optional<uint64_t>(to_client_ + 1) : std::nullopt;
    restls::SealRecord(Key(restls::Direction::kToClient), to_client_, {}, nonce, data,
                       data.empty() ? restls::FakePaddingLength() : 0, {}, out);
    ++to_client_;
    co_return (co_await client_->Write(out)).err;
  }

  Task<void> ClientToTarget() {
    for (uint64_t counter = 0;; ++counter) {
      auto r = co_await ReadTlsRecord(*client_);
      if (!r) break;
      // The first record is opened with the client's Finished as an extra input, which is empty
      // after a TLS 1.2 handshake. The plaintext is left in *r, where data_offset and data_len
      // locate it.
      auto opened = restls::OpenRecord(Key(restls::Direction::kToServer), counter,
                                       counter == 0 ? std::span<const std::byte>(finished_) : std::span<const std::byte>{},
                                       gcm_, *r);
      if (!opened || !*opened) break;  // the client's close_notify once data flowed, else a fault
      const auto& o = **opened;
      if (o.data_len && (co_await target_->Write(std::span(*r).subspan(o.data_offset, o.data_len))).err) break;
      // The client may ask for a number of records in reply; padding-only ones answer it without
      // waiting for the target.
      for (int i = 0; o.command.respond && i < o.command.count; ++i) {
        if (co_await SendToClient({})) co_return;
      }
    }
    target_->CloseWrite();
  }

  Task<void> TargetToClient() {
    // A full read plus the Restls header and an explicit nonce still fits into one record.
    std::vector<std::byte> buf(restls::kMaxRecordPayload - restls::kRestlsHeaderSize - restls::kExplicitNonceSize);
    for (;;) {
      auto r = co_await target_->Read(buf);
      // A read may deliver data together with its error, so the data is sent before the error ends
      // the loop.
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
  bool gcm_ = false;    // TLS 1.2 with AES-GCM: the client's records carry explicit nonces
  bool parrot_ = false;  // and ours too, with the handshake server's rewritten to match

  // Big-endian into bytes 5 to 12, right after the record header: 2 becomes seven zero bytes and
  // 02.
  static void PutNonce(Record& r, uint64_t v) {
    for (size_t i = 0; i < 8 && 5 + i < r.size(); ++i) r[5 + i] = std::byte(v >> (56 - 8 * i));
  }

  common::runtime::AsyncMutex out_mu_;  // writes to the client and what counts them
  bool finished_seen_ = false;
  uint64_t to_client_ = 0;
  Record held_close_;
};

Task<void> AcceptLoop(std::shared_ptr<RestlsServer::State> state, std::shared_ptr<net::TcpListener> listener) {
  for (;;) {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    // Dialled before anything is read from the client, since even the first record is forwarded at
    // once. A failure costs this client only.
    auto hs = co_await net::TcpConn::Dial(co_await asio::this_coro::executor, RestlsLoopback(state->handshake_port));
    if (!hs) {
      (*c)->Close();
      continue;
    }
    // Must be owned by a shared_ptr, because the session hands itself to the pump, which may
    // outlive Run. The lambda takes it as a parameter, which the coroutine keeps; a capture would
    // go with the lambda object.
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
  // Port 0 lets the kernel choose; Port() reports the result. The state is complete before the
  // accept loop starts to use it.
  listener_ = *net::TcpListener::Listen(ex, RestlsLoopback(0));
  ferrox::testing::Spawn(ex, AcceptLoop(state_, listener_));
}

// Ends the accept loop. Sessions still running hold the state themselves and go on without this
// object.
RestlsServer::~RestlsServer() { listener_->Close(); }

uint16_t RestlsServer::Port() const { return listener_->LocalEndpoint().port(); }

}  // namespace ferrox::test
