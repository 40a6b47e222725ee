#include "transport/sudoku/early_handshake.hpp"

#include "common/frame/aead.hpp"
#include "common/utils/hash.hpp"
#include "transport/sudoku/crypto/record_conn.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/memory_conn.hpp"

namespace ferrox::transport::sudoku {
namespace {

namespace net = common::net;
using obfs::sudoku::TablePtr;

// In seconds and in both directions: a hello 60 seconds off passes, one 61 seconds off is refused.
constexpr int64_t kEarlyClockSkew = 60;

// The obfuscation settings of the early codec, in the form the stack builders take.
ProtocolConfig ObfsSettings(const EarlyCodecConfig& cfg) {
  // Fields not set here keep the defaults of ProtocolConfig.
  ProtocolConfig p;
  p.enable_pure_downlink = cfg.enable_pure_downlink;
  p.padding_min = cfg.padding_min;
  p.padding_max = cfg.padding_max;
  return p;
}

// A view without ownership: the vector has to outlive its use.
std::span<const std::byte> Bytes(const std::vector<uint8_t>& v) { return std::as_bytes(std::span(v)); }

// A record connection over the client's obfuscation stack on `conn`.
Result<std::shared_ptr<crypto::RecordConn>> ClientRecords(net::ConnPtr conn, const EarlyCodecConfig& cfg,
                                                          const TablePtr& t, const BaseKey& send,
                                                          const BaseKey& recv) {
  return crypto::RecordConn::New(BuildClientObfsConn(std::move(conn), ObfsSettings(cfg), t), cfg.aead,
                                 std::span<const uint8_t>(send), std::span<const uint8_t>(recv));
}

// The server's counterpart of ClientRecords. Callers pass the directions the other way round: the
// server sends with s2c and receives with c2s, the client the reverse.
Result<std::shared_ptr<crypto::RecordConn>> ServerRecords(net::ConnPtr conn, const EarlyCodecConfig& cfg,
                                                          const TablePtr& t, const BaseKey& send,
                                                          const BaseKey& recv) {
  return crypto::RecordConn::New(BuildServerObfsConn(std::move(conn), ObfsSettings(cfg), t, false).second, cfg.aead,
                                 std::span<const uint8_t>(send), std::span<const uint8_t>(recv));
}

// Makes one attempt to read the payload under the given table and, if that works, to answer it. A
// table that does not fit shows up as an error from reading or decoding, which the caller takes as
// a reason to try the next. The steps go from reading through checking to key agreement, so no key
// pair is generated for a hello that is refused.
Task<Result<EarlyServerState>> ProcessForTable(const EarlyCodecConfig& cfg, const TablePtr& table,
                                               const ReplayAllowFunc& allow, const std::vector<TablePtr>& tables,
                                               const std::vector<uint8_t>& payload) {
  auto ex = co_await asio::this_coro::executor;
  const auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto in = std::make_shared<MemoryConn>(ex, Bytes(payload));
  CO_TRY(auto rc, ServerRecords(in, cfg, table, psk.s2c, psk.c2s));
  CO_TRY(KIPMessage msg, co_await ReadKIPMessage(rc.get()));
  if (msg.type != static_cast<uint8_t>(KIPType::kClientHello)) {
    co_return Error::Format("unexpected handshake message: {}", msg.type);
  }
  CO_TRY(KIPClientHello hello, DecodeKIPClientHelloPayload(msg.payload));
  const WallTime now = std::chrono::system_clock::now();
  // Checked before the replay function is asked, so a hello with a stale timestamp does not reach
  // it.
  if (std::abs(hello.timestamp - NowSeconds()) > kEarlyClockSkew) co_return Error::New("time skew/replay");
  EarlyServerState st;
  st.user_hash = common::utils::HexString(hello.user_hash);
  // An empty function turns this check off. Otherwise it sees the nonce of a hello that has been
  // opened and decoded, not of a failed attempt under another table.
  if (allow && !allow(st.user_hash, hello.nonce, now)) co_return Error::New("replay detected");
  // The hello may name a table other than the one that decoded it; the answer and the tunnel
  // connection both use the resolved one.
  auto resolved = ResolveClientHelloTable(table, tables, hello);
  if (!resolved) co_return Error::Wrap("resolve table hint failed", resolved.error());
  // The private half stays local to this call; the state carries only the session keys derived
  // from it.
  const auto kp = GenerateX25519();
  auto shared = X25519SharedSecret(kp.priv, hello.client_pub);
  if (!shared) co_return Error::Wrap("ecdh failed", shared.error());
  auto keys = DeriveSessionDirectionalBases(cfg.psk, *shared, hello.nonce);
  if (!keys) co_return Error::Wrap("derive session keys failed", keys.error());

  KIPServerHello sh;
  // The client compares this echo with the nonce it sent and so knows the answer belongs to its
  // own hello.
  sh.nonce = hello.nonce;
  sh.server_pub = kp.pub;
  // Leaves the feature bits that the client offered and this end knows.
  sh.selected_feats = hello.features & kKIPFeatures;
  auto out = std::make_shared<MemoryConn>(ex, std::span<const std::byte>{});
  // The answer needs a record connection of its own: the one above is tied to the input buffer and
  // to the table used for decoding.
  auto answer = ServerRecords(out, cfg, *resolved, psk.s2c, psk.c2s);
  if (!answer) co_return Error::Wrap("server early crypto setup failed", answer.error());
  if (Error e = co_await WriteKIPMessage(answer->get(), static_cast<uint8_t>(KIPType::kServerHello),
                                         sh.EncodePayload())) {
    co_return Error::Wrap("write early server hello failed", e);
  }
  st.response_payload = out->Written();
  st.cfg = cfg;
  st.table = *resolved;
  st.session = *keys;
  co_return st;
}

}  // namespace

// Builds the hello, seals it into memory and keeps what the answer will need: the private key, the
// nonce, the table and the settings. The caller gets the state only when the whole flight has been
// written.
Task<Result<std::shared_ptr<EarlyClientState>>> EarlyClientState::New(EarlyCodecConfig cfg, TablePtr table,
                                                                      std::optional<uint32_t> hint,
                                                                      std::array<uint8_t, 8> user_hash,
                                                                      uint32_t features) {
  if (!table) co_return Error::New("nil table");
  auto st = std::make_shared<EarlyClientState>();
  const auto kp = GenerateX25519();
  st->ephemeral_ = kp.priv;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(st->nonce_)));
  KIPClientHello hello;
  hello.timestamp = NowSeconds();
  hello.user_hash = user_hash;
  hello.nonce = st->nonce_;
  hello.client_pub = kp.pub;
  hello.features = features;
  // The separate flag tells a hint of 0 apart from no hint, since both put 0 in the next field.
  hello.has_table_hint = hint.has_value();
  hello.table_hint = hint.value_or(0);

  auto out = std::make_shared<MemoryConn>(co_await asio::this_coro::executor, std::span<const std::byte>{});
  const auto psk = DerivePSKDirectionalBases(cfg.psk);
  auto rc = ClientRecords(out, cfg, table, psk.c2s, psk.s2c);
  if (!rc) co_return Error::Wrap("client early crypto setup failed", rc.error());
  if (Error e = co_await WriteKIPMessage(rc->get(), static_cast<uint8_t>(KIPType::kClientHello),
                                         hello.EncodePayload())) {
    co_return Error::Wrap("write early client hello failed", e);
  }
  st->request_payload_ = out->Written();
  // Moved only now, because the record stack above still needed the settings and the table.
  st->cfg_ = std::move(cfg);
  st->table_ = std::move(table);
  co_return st;
}

// Opens the server's flight and derives the session keys. A failure at any step returns before
// session_ and response_set_ are touched, so the state stays not ready. The payload is taken by
// value, which keeps its bytes alive in the coroutine while it is suspended.
Task<Error> EarlyClientState::ProcessResponse(std::vector<uint8_t> payload) {
  auto in = std::make_shared<MemoryConn>(co_await asio::this_coro::executor, Bytes(payload));
  const auto psk = DerivePSKDirectionalBases(cfg_.psk);
  // The same seed keys and directions as for the hello, but a new record connection, whose receive
  // side takes its position from the server's first record.
  auto rc = ClientRecords(in, cfg_, table_, psk.c2s, psk.s2c);
  if (!rc) co_return Error::Wrap("client early crypto setup failed", rc.error());
  auto msg = co_await ReadKIPMessage(rc->get());
  if (!msg) co_return Error::Wrap("read early server hello failed", msg.error());
  if (msg->type != static_cast<uint8_t>(KIPType::kServerHello)) {
    co_return Error::Format("unexpected early handshake message: {}", msg->type);
  }
  auto sh = DecodeKIPServerHelloPayload(msg->payload);
  if (!sh) co_return Error::Wrap("decode early server hello failed", sh.error());
  if (sh->nonce != nonce_) co_return Error::New("early handshake nonce mismatch");
  auto shared = X25519SharedSecret(ephemeral_, sh->server_pub);
  if (!shared) co_return Error::Wrap("ecdh failed", shared.error());
  // The server puts the same three inputs in: the seed, the shared secret and the client's nonce.
  // A difference in one of them would leave the ends with different keys.
  auto keys = DeriveSessionDirectionalBases(cfg_.psk, *shared, nonce_);
  if (!keys) co_return Error::Wrap("derive session keys failed", keys.error());
  session_ = *keys;
  // Set last, so Ready does not report true before the keys are in place.
  response_set_ = true;
  co_return Error{};
}

// Before a successful ProcessResponse session_ is still all zeros, so the call is refused instead
// of keying a connection with it.
Result<net::ConnPtr> EarlyClientState::WrapConn(net::ConnPtr conn) const {
  if (!response_set_) return Error::New("early handshake not completed");
  auto rc = ClientRecords(std::move(conn), cfg_, table_, session_.c2s, session_.s2c);
  if (!rc) return Error::Wrap("setup client session crypto failed", rc.error());
  return net::ConnPtr(*rc);
}

// Has no ready flag to check: it relies on cfg, table and session being filled, which
// ProcessForTable does before it returns a state.
Result<net::ConnPtr> EarlyServerState::WrapConn(net::ConnPtr conn) const {
  auto rc = ServerRecords(std::move(conn), cfg, table, session.s2c, session.c2s);
  if (!rc) return Error::Wrap("setup server session crypto failed", rc.error());
  return net::ConnPtr(*rc);
}

// Tries the tables in order and stops at the first that yields an answer. Each attempt reads the
// payload from its start through a new MemoryConn, so a failed one leaves nothing behind in the
// input. If three tables fail, the caller sees the error of the first.
Task<Result<EarlyServerState>> ProcessEarlyClientPayload(const EarlyCodecConfig& cfg,
                                                         const std::vector<TablePtr>& tables,
                                                         const ReplayAllowFunc& allow, std::vector<uint8_t> payload) {
  if (payload.empty()) co_return Error::New("empty early payload");
  if (tables.empty()) co_return Error::New("no tables configured");
  Error first;
  for (const auto& t : tables) {
    auto st = co_await ProcessForTable(cfg, t, allow, tables, payload);
    if (st) co_return st;
    if (!first) first = st.error();
  }
  co_return first;
}

Task<Result<std::shared_ptr<obfs::httpmask::ClientEarlyHandshake>>> NewClientEarlyHandshake(const ProtocolConfig& cfg) {
  CO_TRY(ClientTablePick pick, PickClientTable(cfg));
  // The values follow the field order of EarlyCodecConfig; reordering its two padding fields would
  // swap them here without a compile error.
  EarlyCodecConfig codec{ClientAEADSeed(cfg.key), cfg.aead_method, cfg.enable_pure_downlink, cfg.padding_min,
                         cfg.padding_max};
  CO_TRY(auto st, co_await EarlyClientState::New(std::move(codec), pick.table, pick.hint, KIPUserHashFromKey(cfg.key),
                                                 kKIPFeatures));
  auto hooks = std::make_shared<obfs::httpmask::ClientEarlyHandshake>();
  hooks->request_payload = st->RequestPayload();
  // The three hooks share one state: what this one stores is what ready reports and wrap_conn
  // uses. The state lives as long as one of them does.
  hooks->handle_response = [st](std::vector<uint8_t> payload) { return st->ProcessResponse(std::move(payload)); };
  hooks->ready = [st] { return st->Ready(); };
  hooks->wrap_conn = [st](net::ConnPtr conn) { return st->WrapConn(std::move(conn)); };
  co_return hooks;
}

std::shared_ptr<obfs::httpmask::TunnelServerEarlyHandshake> NewServerEarlyHandshake(EarlyCodecConfig cfg,
                                                                                    std::vector<TablePtr> tables,
                                                                                    ReplayAllowFunc allow) {
  auto hook = std::make_shared<obfs::httpmask::TunnelServerEarlyHandshake>();
  // The captures belong to the stored function object, not to the running coroutine, so the hook
  // has to stay alive until a started prepare has finished. They are read and not changed, so one
  // hook can serve many payloads.
  hook->prepare = [cfg = std::move(cfg), tables = std::move(tables), allow = std::move(allow)](
                      std::vector<uint8_t> payload) -> Task<Result<obfs::httpmask::PreparedServerEarlyHandshake>> {
    CO_TRY(EarlyServerState st, co_await ProcessEarlyClientPayload(cfg, tables, allow, std::move(payload)));
    obfs::httpmask::PreparedServerEarlyHandshake prepared;
    // The response is taken out before the state moves into the closure below, which needs just
    // the settings, the table and the session keys.
    prepared.response_payload = std::move(st.response_payload);
    prepared.user_hash = st.user_hash;
    prepared.wrap_conn = [st = std::move(st)](net::ConnPtr conn) { return st.WrapConn(std::move(conn)); };
    co_return prepared;
  };
  return hook;
}

}  // namespace ferrox::transport::sudoku
