#include "transport/sudoku/handshake.hpp"

#include <chrono>

#include "common/frame/aead.hpp"
#include "common/net/buffered_conn.hpp"
#include "common/net/errors.hpp"
#include "common/utils/hash.hpp"
#include "base/text.hpp"
#include "transport/sudoku/memory_conn.hpp"
#include "transport/sudoku/obfs/httpmask/auth.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/sudoku/conn.hpp"
#include "transport/sudoku/replay.hpp"
#include "transport/sudoku/session_keys.hpp"

namespace ferrox::transport::sudoku {
namespace {

namespace net = common::net;
using obfs::sudoku::TablePtr;

// Seconds a client's clock may differ in either direction. The comparison is strict, so a
// difference of 60 passes and 61 is refused.
constexpr int64_t kMaxClockSkew = 60;
constexpr size_t kMaxCandidates = 255;
constexpr size_t kProbeLimit = 65536;
constexpr size_t kProbeRead = 4096;

// True when one Conn can serve both directions, because the table is its own opposite. The test
// compares pointers, not contents. Client and server both build their stacks on this answer, so it
// has to come out the same at both ends.
bool PureSelfDownlink(const ProtocolConfig& cfg, const TablePtr& t) {
  return cfg.enable_pure_downlink && t->OppositeDirection().get() == t.get();
}

// The server's downlink writer for table `t` over `raw`, or nullptr when the uplink wrapper writes.
std::pair<net::ConnPtr, std::vector<DirectionalConn::Closer>> ServerDownlinkWriter(net::ConnPtr raw,
                                                                                   const ProtocolConfig& cfg,
                                                                                   const TablePtr& t) {
  // The null writer tells BuildServerObfsConn to write through the uplink wrapper, and tells the
  // table switch in ServerHandshake that there is nothing to replace.
  if (PureSelfDownlink(cfg, t)) return {};
  const TablePtr down = t->OppositeDirection();
  if (cfg.enable_pure_downlink) {
    return {std::make_shared<obfs::sudoku::Conn>(raw, down, cfg.padding_min, cfg.padding_max, false), {}};
  }
  // The closer captures the shared pointer, so the packed writer stays alive until
  // DirectionalConn::Shutdown has run its flush, even if the writer was replaced in between.
  auto packed = std::make_shared<obfs::sudoku::PackedConn>(raw, down, cfg.padding_min, cfg.padding_max);
  return {packed, {[packed]() { return packed->Flush(); }}};
}

std::span<const uint8_t> Span(const BaseKey& k) { return k; }

// Whether `bytes` begin like a client hello under table `t`: an incomplete hello ends in an end of
// stream and keeps the table in the race; anything that does not decode rules it out.
Task<Error> ProbeHandshakeBytes(Executor ex, std::span<const std::byte> bytes, const ProtocolConfig& cfg,
                                const TablePtr& t) {
  // Each probe decodes from the first byte over a fresh MemoryConn. Nothing is taken out of
  // `bytes`, so the same buffer serves the next candidate and later the real handshake.
  auto ro = std::make_shared<MemoryConn>(ex, bytes);
  auto obfs = BuildServerObfsConn(ro, cfg, t, false).second;
  const auto psk = DerivePSKDirectionalBases(ServerAEADSeed(cfg.key));
  // The server passes its sending key first and its receiving key second. The client passes the
  // same two the other way round, and this probe must use the server's order to decode anything.
  auto rc = crypto::RecordConn::New(obfs, cfg.aead_method, Span(psk.s2c), Span(psk.c2s));
  if (!rc) co_return rc.error();
  auto msg = co_await ReadKIPMessage(rc->get());
  if (!msg) co_return msg.error();
  if (msg->type != static_cast<uint8_t>(KIPType::kClientHello)) {
    co_return Error::Format("unexpected handshake message: {}", msg->type);
  }
  auto hello = DecodeKIPClientHelloPayload(msg->payload);
  if (!hello) co_return hello.error();
  // A hello that decodes but is too old or too new rules its table out like undecodable bytes. The
  // replay protector is not asked here, because ServerHandshake decodes the same hello again and
  // must be the first to present its nonce.
  if (std::abs(hello->timestamp - NowSeconds()) > kMaxClockSkew) co_return Error::New("time skew/replay");
  co_return Error{};
}

// An empty mode counts as legacy, and blanks and case are ignored, so " Legacy " matches too. The
// disable switch wins over the mode. The client decides by this whether to write a header, the
// server whether to look for one.
bool LegacyMask(const ProtocolConfig& cfg) {
  if (cfg.disable_http_mask) return false;
  const std::string mode = ToLowerASCII(TrimSpace(cfg.http_mask_mode));
  return mode.empty() || mode == "legacy";
}

std::vector<uint8_t> Joined(std::span<const std::byte> a, std::span<const std::byte> b) {
  std::vector<uint8_t> out;
  out.reserve(a.size() + b.size());
  for (auto part : {a, b}) {
    auto u = reinterpret_cast<const uint8_t*>(part.data());
    out.insert(out.end(), u, u + part.size());
  }
  return out;
}

}  // namespace

// (the uplink wrapper, the connection to use).
std::pair<std::shared_ptr<obfs::sudoku::Conn>, net::ConnPtr> BuildServerObfsConn(net::ConnPtr raw,
                                                                                  const ProtocolConfig& cfg,
                                                                                  const TablePtr& t, bool record) {
  // Reads go through `up` in both layouts, which is why recording on this one wrapper is enough to
  // capture the uplink.
  auto up = std::make_shared<obfs::sudoku::Conn>(raw, t, cfg.padding_min, cfg.padding_max, record);
  auto [writer, closers] = ServerDownlinkWriter(raw, cfg, t);
  if (!writer) return {up, up};
  return {up, std::make_shared<DirectionalConn>(raw, up, writer, std::move(closers))};
}

Result<ClientTablePick> PickClientTable(const ProtocolConfig& cfg) {
  std::vector<TablePtr> candidates = cfg.tables;
  // The single `table` counts only when the `tables` list is empty; the two are not merged.
  // ServerHandshake builds its candidates by the same rule.
  if (candidates.empty() && cfg.table) candidates.push_back(cfg.table);
  if (candidates.empty()) return Error::New("no table configured");
  ClientTablePick pick{candidates.front(), std::nullopt};
  // With a single candidate there is nothing to tell apart, so no hint is set and the client hello
  // keeps its shorter form.
  if (candidates.size() > 1) {
    std::array<std::byte, 1> r{};
    common::frame::RandomBytes(r);
    // One random byte picks the index: with 3 candidates a byte of 200 gives 200 % 3 = 2, the last
    // table.
    pick.table = candidates[static_cast<uint8_t>(r[0]) % candidates.size()];
    pick.hint = pick.table->Hint();
  }
  return pick;
}

int64_t NowSeconds() {
  // Wall-clock time is needed because the value is compared with another machine's; a steady clock
  // has no epoch in common with it.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// Both forms mean that the probe needs more bytes: the stream may end exactly between two reads or
// in the middle of one.
bool EndOfStream(const Error& e) { return e.Is(Error::EOF_()) || e.Is(Error::UnexpectedEOF()); }

// Reads from `raw` into `probe` until one candidate decodes the start of a client hello.
Task<Result<TablePtr>> SelectTableByProbe(net::Conn& raw, const ProtocolConfig& cfg, std::vector<TablePtr> candidates,
                                          std::vector<std::byte>& probe) {
  if (candidates.empty()) co_return Error::New("no table candidates");
  if (candidates.size() > kMaxCandidates) co_return Error::Format("too many table candidates: {}", candidates.size());
  // Null entries are dropped only after the count check, so they count towards the limit, and a
  // list of nothing but nulls ends in the same error as an empty one.
  std::erase(candidates, nullptr);
  if (candidates.empty()) co_return Error::New("no table candidates");
  auto ex = raw.GetExecutor();
  for (;;) {
    // A lone candidate is returned without a trial, at the start or once the others have dropped
    // out. If it is the wrong one, the real handshake read fails instead. With several candidates
    // and an empty probe, the first round merely meets the end of stream for each, and the read
    // below follows.
    if (candidates.size() == 1) co_return candidates.front();
    std::vector<TablePtr> stayed;
    for (const auto& t : candidates) {
      Error err = co_await ProbeHandshakeBytes(ex, probe, cfg, t);
      // The first table that decodes a whole hello wins and later candidates are not tried, so
      // their order matters when more than one would fit.
      if (!err) co_return t;
      if (EndOfStream(err)) stayed.push_back(t);
    }
    if (stayed.empty()) co_return Error::New("handshake table selection failed");
    // The limit is tested before the read, so a buffer of 65535 bytes may still grow by 4096 to
    // 69631.
    if (probe.size() >= kProbeLimit) co_return Error::Format("handshake probe exceeded {} bytes", kProbeLimit);
    const size_t have = probe.size();
    probe.resize(have + kProbeRead);
    IoResult r = co_await raw.Read(std::span(probe).subspan(have));
    // Shrinking to what really arrived comes before the error check, so bytes delivered together
    // with an error stay in `probe` for the fallback.
    probe.resize(have + r.n);
    if (r.err) co_return Error::Wrap("handshake probe read failed", r.err);
    candidates = std::move(stayed);
  }
}

Task<Result<uint32_t>> KIPHandshakeClient(crypto::RecordConn& rc, std::string_view seed, uint32_t features,
                                          std::optional<uint32_t> hint, const std::array<uint8_t, 8>& user_hash) {
  // A new key pair for each handshake makes the session keys depend on more than the configured
  // key.
  const auto kp = GenerateX25519();
  KIPClientHello hello;
  hello.timestamp = NowSeconds();
  hello.user_hash = user_hash;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(hello.nonce)));
  hello.client_pub = kp.pub;
  hello.features = features;
  hello.has_table_hint = hint.has_value();
  hello.table_hint = hint.value_or(0);
  if (Error e = co_await WriteKIPMessage(&rc, static_cast<uint8_t>(KIPType::kClientHello), hello.EncodePayload())) {
    co_return Error::Wrap("write client hello failed", e);
  }
  auto msg = co_await ReadKIPMessage(&rc);
  if (!msg) co_return Error::Wrap("read server hello failed", msg.error());
  if (msg->type != static_cast<uint8_t>(KIPType::kServerHello)) {
    co_return Error::Format("unexpected handshake message: {}", msg->type);
  }
  auto sh = DecodeKIPServerHelloPayload(msg->payload);
  if (!sh) co_return Error::Wrap("decode server hello failed", sh.error());
  // The server echoes the nonce, which ties its answer to this very hello; an answer to an earlier
  // one carries a different nonce.
  if (sh->nonce != hello.nonce) co_return Error::New("handshake nonce mismatch");
  auto shared = X25519SharedSecret(kp.priv, sh->server_pub);
  if (!shared) co_return Error::Wrap("ecdh failed", shared.error());
  auto keys = DeriveSessionDirectionalBases(seed, *shared, hello.nonce);
  if (!keys) co_return Error::Wrap("derive session keys failed", keys.error());
  // The rekey has to wait until the server hello is read, since that message still travels under
  // the pre-shared keys. The arguments are the sending key and then the receiving key, the reverse
  // of the server's call.
  if (Error e = co_await rc.Rekey(keys->c2s, keys->s2c)) co_return Error::Wrap("rekey failed", e);
  co_return sh->selected_feats;
}

}  // namespace

// A failing closer does not stop the others, empty ones are skipped, and the raw connection is
// closed in any case. The error of the first failing closer takes precedence over the one from
// closing.
Task<Error> DirectionalConn::Shutdown() {
  Error first;
  for (auto& closer : closers_) {
    if (!closer) continue;
    Error e = co_await closer();
    if (e && !first) first = e;
  }
  Error e = inner_->Close();
  co_return first ? first : e;
}

// Mirrors BuildServerObfsConn: the client writes under `t` and reads under its opposite, with a
// PackedConn exactly where the server writes through one. The packed side only reads here, so
// there is nothing to flush and the closer list is empty.
net::ConnPtr BuildClientObfsConn(net::ConnPtr raw, const ProtocolConfig& cfg, const TablePtr& t) {
  auto up = std::make_shared<obfs::sudoku::Conn>(raw, t, cfg.padding_min, cfg.padding_max, false);
  if (PureSelfDownlink(cfg, t)) return up;
  const TablePtr down = t->OppositeDirection();
  net::ConnPtr reader;
  if (cfg.enable_pure_downlink) {
    reader = std::make_shared<obfs::sudoku::Conn>(raw, down, cfg.padding_min, cfg.padding_max, false);
  } else {
    reader = std::make_shared<obfs::sudoku::PackedConn>(raw, down, cfg.padding_min, cfg.padding_max);
  }
  return std::make_shared<DirectionalConn>(raw, reader, up, std::vector<DirectionalConn::Closer>{});
}

Task<Result<std::shared_ptr<crypto::RecordConn>>> ClientHandshake(net::ConnPtr raw, const ProtocolConfig* cfg) {
  if (cfg == nullptr) co_return Error::New("config is required");
  if (Error e = cfg->Validate()) co_return Error::Wrap("invalid config", e);
  CO_TRY(ClientTablePick pick, PickClientTable(*cfg));
  const TablePtr table = pick.table;
  const std::optional<uint32_t> hint = pick.hint;
  if (LegacyMask(*cfg)) {
    if (Error e = co_await obfs::httpmask::WriteRandomRequestHeader(*raw, cfg->server_address, cfg->http_mask_path_root)) {
      co_return Error::Wrap("write http mask failed", e);
    }
  }
  const std::string seed = ClientAEADSeed(cfg->key);
  auto obfs = BuildClientObfsConn(raw, *cfg, table);
  const auto psk = DerivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfs, cfg->aead_method, Span(psk.c2s), Span(psk.s2c));
  if (!rc) co_return Error::Wrap("setup crypto failed", rc.error());
  auto feats = co_await KIPHandshakeClient(**rc, seed, kKIPFeatures, hint, KIPUserHashFromKey(cfg->key));
  // Once the hello exchange has begun, a failure closes the raw connection here. The earlier error
  // returns leave it open for the caller.
  if (!feats) {
    raw->Close();
    co_return feats.error();
  }
  co_return *rc;
}

Task<Result<std::pair<std::shared_ptr<crypto::RecordConn>, HandshakeMeta>>> ServerHandshake(net::ConnPtr raw,
                                                                                           const ProtocolConfig* cfg) {
  if (!raw) co_return Error::New("nil conn");
  if (cfg == nullptr) co_return Error::New("config is required");
  if (Error e = cfg->Validate()) co_return Error::Wrap("invalid config", e);
  // A tunnel connection keyed by the early handshake inside the tunnel's opening round trip.
  if (auto hash = obfs::httpmask::EarlyHandshakeUserHash(raw)) {
    if (auto rc = std::dynamic_pointer_cast<crypto::RecordConn>(raw->Upstream())) {
      co_return std::pair{rc, HandshakeMeta{*hash}};
    }
    co_return Error::New("early handshake connection is not keyed");
  }
  // Zero and negative settings fall back to 5 seconds. The deadline is set once for the whole
  // handshake, not per read, so a client sending slowly does not extend it.
  const int timeout = cfg->handshake_timeout_seconds > 0 ? cfg->handshake_timeout_seconds : 5;
  raw->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(timeout)));
  // Every way out clears the read deadline again.
  struct ClearDeadline {
    // A plain pointer is enough: the parameter `raw` lives in the coroutine frame longer than this
    // local.
    net::Conn* c;
    ~ClearDeadline() { c->SetReadDeadline(net::kNoDeadline); }
  } clear{raw.get()};

  std::vector<TablePtr> candidates = cfg->tables;
  if (candidates.empty() && cfg->table) candidates.push_back(cfg->table);
  // Bytes read and not yet taken by the stages below; `header`, a legacy disguise's header.
  std::vector<std::byte> probe;
  std::vector<std::byte> header;
  if (LegacyMask(*cfg)) {
    // A single read may bring fewer than the four bytes wanted for the header test. With 2 bytes
    // held, the buffer grows to 4096, the read fills from offset 2, and 100 new bytes leave a size
    // of 102.
    while (probe.size() < 4) {
      const size_t have = probe.size();
      probe.resize(kProbeRead);
      IoResult r = co_await raw->Read(std::span(probe).subspan(have));
      probe.resize(have + r.n);
      if (r.err) break;  // no header: probing meets the failure again
    }
    // Bytes that do not look like a request go on to probing untouched, so a client that sends no
    // header is served as well.
    if (obfs::httpmask::LooksLikeHTTPRequestStart(probe)) {
      auto consumed = co_await obfs::httpmask::ConsumeHeader(*raw, probe);
      if (consumed.err) {
        // The bytes sit behind a shared pointer, so copies of the payload share one buffer, and
        // `recorded` can be called repeatedly because it returns a copy.
        auto bytes = std::make_shared<std::vector<uint8_t>>(Joined(consumed.bytes, probe));
        co_return Error::Wrap("invalid http header", consumed.err).WithPayload(Suspicious{raw, [bytes] { return *bytes; }});
      }
      // The header is kept although no later stage decodes it: a fallback server must see it ahead
      // of everything else.
      header = std::move(consumed.bytes);
    }
  }
  auto picked = co_await SelectTableByProbe(*raw, *cfg, candidates, probe);
  if (!picked) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(Joined(header, probe));
    co_return picked.error().WithPayload(Suspicious{raw, [bytes] { return *bytes; }});
  }
  const TablePtr table = *picked;
  // Probing only looked at the buffer, so the cached connection hands it out again from its first
  // byte before reading on from `raw`.
  auto pre = net::NewCachedConn(raw, std::move(probe));
  auto [up, obfs] = BuildServerObfsConn(pre, *cfg, table, true);
  // Builds the error for failures from here on. The inner function owns copies of `up` and
  // `header`, since it may run after this coroutine has ended, and it asks for the recording only
  // when called, so it covers what was read up to then.
  auto suspicious = [&, up = up](Error err) {
    return err.WithPayload(Suspicious{raw, [up, header] {
      std::vector<uint8_t> rest = up->GetBufferedAndRecorded();
      std::vector<uint8_t> all(reinterpret_cast<const uint8_t*>(header.data()),
                               reinterpret_cast<const uint8_t*>(header.data()) + header.size());
      all.insert(all.end(), rest.begin(), rest.end());
      return all;
    }});
  };
  const std::string seed = ServerAEADSeed(cfg->key);
  const auto psk = DerivePSKDirectionalBases(seed);
  auto rc = crypto::RecordConn::New(obfs, cfg->aead_method, Span(psk.s2c), Span(psk.c2s));
  if (!rc) co_return Error::Wrap("setup crypto failed", rc.error());

  auto msg = co_await ReadKIPMessage(rc->get());
  if (!msg) co_return suspicious(Error::Wrap("handshake read failed", msg.error()));
  if (msg->type != static_cast<uint8_t>(KIPType::kClientHello)) {
    co_return suspicious(Error::Format("unexpected handshake message: {}", msg->type));
  }
  auto hello = DecodeKIPClientHelloPayload(msg->payload);
  if (!hello) co_return suspicious(Error::Wrap("decode client hello failed", hello.error()));
  // Not redundant with the probe's check: a lone candidate is never probed, so for it this is the
  // first look at the timestamp.
  if (std::abs(hello->timestamp - NowSeconds()) > kMaxClockSkew) co_return suspicious(Error::New("time skew/replay"));
  const std::string user_hash = common::utils::HexString(hello->user_hash);
  // Comes after the time check, so only hellos inside the accepted window reach the protector.
  if (!HandshakeReplayProtector().Allow(user_hash, hello->nonce, std::chrono::system_clock::now())) {
    co_return suspicious(Error::New("replay"));
  }
  auto resolved = ResolveClientHelloTable(table, candidates, *hello);
  if (!resolved) co_return suspicious(Error::Wrap("resolve table hint failed", resolved.error()));
  // The hint can name another table than the one that won the probe. Only the writer changes then;
  // the uplink goes on decoding under the table that already worked.
  if (*resolved != table) {
    // The cast yields null when `obfs` is the uplink wrapper itself, as there is no separate
    // writer to exchange in that layout.
    auto* dir = dynamic_cast<DirectionalConn*>(obfs.get());
    if (dir == nullptr) co_return suspicious(Error::New("switch downlink writer failed"));
    auto [writer, closers] = ServerDownlinkWriter(pre, *cfg, *resolved);
    if (!writer) co_return suspicious(Error::New("switch downlink writer failed"));
    // This has to precede the server hello, which must already be written under the table the
    // client reads with.
    dir->ReplaceWriter(writer, std::move(closers));
  }
  const auto kp = GenerateX25519();
  auto shared = X25519SharedSecret(kp.priv, hello->client_pub);
  if (!shared) co_return suspicious(Error::Wrap("ecdh failed", shared.error()));
  auto keys = DeriveSessionDirectionalBases(seed, *shared, hello->nonce);
  if (!keys) co_return suspicious(Error::Wrap("derive session keys failed", keys.error()));
  KIPServerHello sh;
  sh.nonce = hello->nonce;
  sh.server_pub = kp.pub;
  // Only features known to both ends survive: a client word of 0x19 masked by 0x17 gives 0x11.
  sh.selected_feats = hello->features & kKIPFeatures;
  if (Error e = co_await WriteKIPMessage(rc->get(), static_cast<uint8_t>(KIPType::kServerHello), sh.EncodePayload())) {
    co_return suspicious(Error::Wrap("write server hello failed", e));
  }
  // The server hello goes out first, because the client can derive the new keys only after reading
  // it.
  if (Error e = co_await (*rc)->Rekey(keys->s2c, keys->c2s)) co_return suspicious(Error::Wrap("rekey failed", e));
  // Recording ends after the last step that can fail; stopping sooner would leave a fallback with
  // a gap.
  up->StopRecording();
  co_return std::pair{*rc, HandshakeMeta{user_hash}};
}

}  // namespace ferrox::transport::sudoku
