/*
 * Turns a destination record into a stream or packet connection through one Sudoku server.
 * NewSudoku freezes the options into a base config; each request copies it, adds its own target
 * and validates the copy. openStream then picks a plain connection, a tunnel of its own, or a
 * stream on the shared multiplex session. The first two finish in StreamConnContext, which sends
 * the opening message.
 */
#include "adapter/outbound/sudoku.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/util.hpp"
#include "base/text.hpp"
#include "common/net/handshake.hpp"
#include "common/net/packet/packet_conn.hpp"
#include "transport/sudoku/tunnel.hpp"

namespace ferrox::adapter::outbound {

namespace sudoku = transport::sudoku;

namespace {

// Case and outer blanks are ignored, so " On " gives "on", and an unknown value gives "off".
// openStream tests for "on" alone, so "auto" gets a tunnel per stream, as "off" does.
std::string NormalizeMultiplex(std::string_view v) {
  const std::string m = ToLowerASCII(TrimSpace(v));
  return m == "on" || m == "auto" ? m : "off";
}


}  // namespace

Sudoku::Sudoku(BaseOption base, SudokuOption option, sudoku::ProtocolConfig conf)
    : Base(std::move(base)), option_(std::move(option)), baseConf_(std::move(conf)) {}

// A null record, a zero port or an invalid record fails here. The result is a fresh copy, so
// concurrent requests keep separate targets.
Result<sudoku::ProtocolConfig> Sudoku::buildConfig(const constant::Metadata* metadata) const {
  if (metadata == nullptr || metadata->DstPort == 0 || !metadata->Valid()) {
    return Error::New("invalid metadata for sudoku outbound");
  }
  sudoku::ProtocolConfig cfg = baseConf_;
  cfg.target_address = metadata->RemoteAddress();
  if (Error e = cfg.ValidateClient()) return e;
  return cfg;
}

Task<Result<common::net::ConnPtr>> Sudoku::dialTunnel(ContextPtr ctx, const sudoku::ProtocolConfig& cfg) {
  // Every connection of the tunnel goes through this proxy's own dialer.
  component::http::Dial dial = [d = dialer_](const ContextPtr& c, const std::string& host, uint16_t port) {
    return d->DialContext(c, "tcp", common::net::JoinHostPort(host, std::to_string(port)));
  };
  auto keyed = co_await sudoku::DialHTTPMaskTunnel(ctx, cfg, std::move(dial));
  if (!keyed) co_return ConnectError(addr_, keyed.error());
  co_return common::net::ConnPtr(*keyed);
}

Task<Result<common::net::ConnPtr>> Sudoku::StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                             const constant::Metadata& metadata) {
  CO_TRY(sudoku::ProtocolConfig cfg, buildConfig(&metadata));
  // The tunnel's connection comes keyed by the handshake inside its opening round trip.
  if (!sudoku::UsesHTTPTunnel(cfg)) {
    // The guard has to be finished whether or not the handshake worked, so the error is stored,
    // passed to Finish by pointer, and tested only afterwards.
    auto guard = common::net::SetupContextForConn(ctx, c);
    auto hs = co_await sudoku::ClientHandshake(c, &cfg);
    Error err = hs ? Error{} : hs.error();
    co_await guard->Finish(&err);
    if (err) co_return err;
    c = *hs;
  }
  // UDP sends kStartUoT with an empty body, so no target goes out here; a TCP stream sends
  // kOpenTCP with the encoded target.
  if (metadata.NetWork == constant::NetWork::kUDP) {
    if (Error e = co_await sudoku::WriteKIPMessage(c.get(), static_cast<uint8_t>(sudoku::KIPType::kStartUoT), {})) {
      co_return Error::Wrap("start uot failed", e);
    }
    co_return c;
  }
  auto addr = sudoku::EncodeAddress(cfg.target_address);
  if (!addr) co_return Error::Wrap("encode target address failed", addr.error());
  if (Error e = co_await sudoku::WriteKIPMessage(c.get(), static_cast<uint8_t>(sudoku::KIPType::kOpenTCP), *addr)) {
    co_return Error::Wrap("send target address failed", e);
  }
  co_return c;
}

Task<Result<common::net::ConnPtr>> Sudoku::openStream(ContextPtr ctx, MetadataPtr metadata) {
  // A request the protocol cannot carry fails before anything is dialed.
  CO_TRY(sudoku::ProtocolConfig cfg, buildConfig(metadata.get()));
  if (!sudoku::UsesHTTPTunnel(cfg)) co_return co_await Base::openStream(std::move(ctx), std::move(metadata));
  // UDP stays off the shared session: it needs a connection opened with kStartUoT, while
  // dialMultiplex opens streams by target address.
  if (metadata->NetWork != constant::NetWork::kUDP && NormalizeMultiplex(cfg.http_mask_multiplex) == "on") {
    co_return co_await dialMultiplex(ctx, cfg.target_address);
  }
  CO_TRY(common::net::ConnPtr keyed, co_await dialTunnel(ctx, cfg));
  auto s = co_await StreamConnContext(std::move(ctx), keyed, *metadata);
  // StreamConnContext received its own copy of the pointer, so the tunnel is still reachable here
  // and is closed on failure.
  if (!s) keyed->Close();
  co_return s;
}

Task<Result<constant::PacketConnPtr>> Sudoku::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) {
  if (Error e = co_await ResolveUDP(ctx, metadata)) co_return e;
  // Works on a copy so the caller's record keeps its network. Forcing kUDP is what makes
  // StreamConnContext send kStartUoT.
  auto udp = std::make_shared<constant::Metadata>(*metadata);
  udp->NetWork = constant::NetWork::kUDP;
  CO_TRY(common::net::ConnPtr conn, co_await openStream(ctx, std::move(udp)));
  auto pc = common::net::packet::NewThreadSafePacketConn(std::make_shared<sudoku::UoTPacketConn>(std::move(conn)));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return newPacketConn(std::move(pc), self);
}

// Two tries let a stale session be replaced: if Dial fails on attempt 0, the session is dropped
// and attempt 1 sets up another. A failed setup returns at once with its own error.
Task<Result<common::net::ConnPtr>> Sudoku::dialMultiplex(ContextPtr ctx, const std::string& target) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    CO_TRY(auto client, co_await getOrCreateMuxClient(ctx));
    auto stream = co_await client->Dial(ctx, target);
    if (stream) co_return *stream;
    resetMuxClient();
  }
  co_return Error::New("multiplex open stream failed");
}

// Checks for a live session before and after taking muxCreate_. If three dials find none, one
// connects while two wait, and those two pick up its session in the second check. muxMu_ guards
// just the pointer and is not held while dialing.
Task<Result<sudoku::MultiplexClientPtr>> Sudoku::getOrCreateMuxClient(ContextPtr ctx) {
  auto current = [this]() -> sudoku::MultiplexClientPtr {
    std::lock_guard lock(muxMu_);
    return muxClient_ && !muxClient_->IsClosed() ? muxClient_ : nullptr;
  };
  if (auto c = current()) co_return c;
  auto creating = co_await muxCreate_.ScopedLock();
  if (!creating) co_return Error::Canceled();
  if (auto c = current()) co_return c;
  // The session starts from baseConf_, which has no target, because each stream names its own in
  // Dial.
  CO_TRY(common::net::ConnPtr conn, co_await dialTunnel(ctx, baseConf_));
  auto client = co_await sudoku::StartMultiplexClient(conn);
  if (!client) {
    conn->Close();
    co_return client.error();
  }
  std::lock_guard lock(muxMu_);
  muxClient_ = *client;
  co_return *client;
}

void Sudoku::resetMuxClient() {
  sudoku::MultiplexClientPtr old;
  {
    std::lock_guard lock(muxMu_);
    // Emptying the member under the lock makes the next dial build a new session; Close then runs
    // with the lock released. A repeated call finds null and does nothing.
    old = std::move(muxClient_);
  }
  if (old) old->Close();
}

Error Sudoku::Close() {
  resetMuxClient();
  return {};
}

Result<std::shared_ptr<Sudoku>> NewSudoku(const SudokuOption& option) {
  if (option.Server.empty()) return Error::New("server is required");
  if (option.Port <= 0 || option.Port > 65535) return Error::Format("invalid port: {}", option.Port);
  if (option.Key.empty()) return Error::New("key is required");

  sudoku::ProtocolConfig conf;
  const std::string table_type = TRY(sudoku::NormalizeTableType(option.TableType));

  sudoku::SetPadding(conf, option.PaddingMin, option.PaddingMax);
  conf.enable_pure_downlink = option.EnablePureDownlink.value_or(true);
  // An unset option keeps the mask on, as true does; an explicit false disables it.
  conf.disable_http_mask = option.HTTPMask ? !*option.HTTPMask : false;

  conf.http_mask_mode = option.HTTPMaskMode.empty() ? "legacy" : option.HTTPMaskMode;
  conf.http_mask_tls_enabled = option.HTTPMaskTLS;
  conf.http_mask_host = option.HTTPMaskHost;
  conf.http_mask_path_root = std::string(TrimSpace(option.PathRoot));
  conf.http_mask_multiplex = option.HTTPMaskMultiplex.empty() ? "off" : option.HTTPMaskMultiplex;
  // The nested block overrides the flat options, though not evenly. Its disable, TLS, host and
  // multiplex values win even when left out, so a flat multiplex of "on" becomes "off" if the
  // block omits it. A blank path root or an empty mode keeps the flat value.
  if (const auto& hm = option.HTTPMaskOptions) {
    conf.disable_http_mask = hm->Disable;
    conf.http_mask_tls_enabled = hm->TLS;
    conf.http_mask_host = hm->Host;
    if (auto root = TrimSpace(hm->PathRoot); !root.empty()) conf.http_mask_path_root = std::string(root);
    auto mux = TrimSpace(hm->Multiplex);
    conf.http_mask_multiplex = mux.empty() ? "off" : std::string(mux);
    if (!hm->Mode.empty()) conf.http_mask_mode = hm->Mode;
  }

  const std::string addr = common::net::JoinHostPort(option.Server, std::to_string(option.Port));
  conf.server_address = addr;
  conf.key = option.Key;
  auto tables = sudoku::NewTablesWithCustomPatterns(sudoku::ClientAEADSeed(option.Key), table_type,
                                                    option.CustomTable, option.CustomTables);
  if (!tables) return Error::Wrap("build table(s) failed", tables.error());
  if (tables->size() == 1) {
    conf.table = tables->front();
  } else {
    conf.tables = std::move(*tables);
  }
  if (!option.AEADMethod.empty()) conf.aead_method = option.AEADMethod;

  BaseOption base{.Name = option.Name, .Addr = addr, .Type = constant::AdapterType::kSudoku, .UDP = true,
                  .Basic = option.Basic};
  auto s = std::make_shared<Sudoku>(base, option, std::move(conf));
  if (auto d = s->MakeDialer(); !d) return d.error();
  return s;
}

}  // namespace ferrox::adapter::outbound
