/*
 * Joins the HTTP tunnel to the Sudoku handshake on both ends. The client gives the tunnel dialer
 * an early handshake and a fallback upgrade, and expects a keyed connection from either path. The
 * server prepares its options and a second configuration once, in the constructor, and WrapConn
 * then sorts each connection into done, tunnel or plain and pairs it with the configuration for
 * its handshake. That pairing matters: a tunnel stream run with the outer configuration would be
 * disguised a second time.
 */
#include "transport/sudoku/tunnel.hpp"

#include "base/text.hpp"
#include "common/net/netip.hpp"
#include "transport/sudoku/early_handshake.hpp"
#include "transport/sudoku/handshake.hpp"
#include "transport/sudoku/replay.hpp"

namespace ferrox::transport::sudoku {

Task<Result<std::shared_ptr<crypto::RecordConn>>> DialHTTPMaskTunnel(context::ContextPtr ctx, const ProtocolConfig& cfg,
                                                                     component::http::Dial dial) {
  if (cfg.disable_http_mask) co_return Error::New("http mask is disabled");
  if (!UsesHTTPTunnel(cfg)) {
    co_return Error::Format("http-mask-mode={} does not use http tunnel", Quote(cfg.http_mask_mode));
  }
  obfs::httpmask::TunnelDialOptions o;
  o.mode = cfg.http_mask_mode;
  o.tls = cfg.http_mask_tls_enabled;
  o.host_override = cfg.http_mask_host;
  o.path_root = cfg.http_mask_path_root;
  o.auth_key = ClientAEADSeed(cfg.key);
  o.dial = std::move(dial);
  CO_TRY(o.early_handshake, co_await NewClientEarlyHandshake(cfg));
  // The tunnel is the disguise: a full handshake inside it (when the server answers without an
  // early flight) runs without another one.
  auto inner = std::make_shared<ProtocolConfig>(cfg);
  // The change is made on a copy, so the caller's configuration keeps its disguise setting.
  inner->disable_http_mask = true;
  // The lambda shares ownership of the copy because the handshake takes a bare pointer and may run
  // after other locals here have been moved away.
  o.upgrade = [inner](common::net::ConnPtr tunnel) -> Task<Result<common::net::ConnPtr>> {
    CO_TRY(auto keyed, co_await ClientHandshake(std::move(tunnel), inner.get()));
    co_return common::net::ConnPtr(keyed);
  };
  CO_TRY(common::net::ConnPtr keyed, co_await obfs::httpmask::DialTunnel(ctx, cfg.server_address, std::move(o)));
  // The dialer returns the general connection type, so the keyed type is recovered by a cast. A
  // connection of another kind is closed, not handed on.
  auto records = std::dynamic_pointer_cast<crypto::RecordConn>(keyed);
  if (!records) {
    keyed->Close();
    co_return Error::New("http tunnel gave no keyed connection");
  }
  co_return records;
}

HTTPMaskTunnelServer::HTTPMaskTunnelServer(std::shared_ptr<const ProtocolConfig> cfg, bool pass_through_on_reject)
    : cfg_(std::move(cfg)) {
  // Returning here leaves `server_` null; Active() is then false and WrapConn gives connections
  // back with the original configuration.
  if (!cfg_ || !UsesHTTPTunnel(*cfg_)) return;
  obfs::httpmask::TunnelServerOptions o;
  o.mode = cfg_->http_mask_mode;
  o.path_root = cfg_->http_mask_path_root;
  o.auth_key = ServerAEADSeed(cfg_->key);
  o.pass_through_on_reject = pass_through_on_reject;
  std::vector<obfs::sudoku::TablePtr> tables = cfg_->tables;
  // The single table is used only when the list is empty; with both set, the list alone counts.
  if (tables.empty() && cfg_->table) tables.push_back(cfg_->table);
  o.early_handshake = NewServerEarlyHandshake(
      EarlyCodecConfig{ServerAEADSeed(cfg_->key), cfg_->aead_method, cfg_->enable_pure_downlink, cfg_->padding_min,
                       cfg_->padding_max},
      std::move(tables), [](const std::string& user_hash, const std::array<uint8_t, 16>& nonce, WallTime now) {
        return HandshakeReplayProtector().Allow(user_hash, nonce, now);
      });
  server_ = obfs::httpmask::TunnelServer::New(std::move(o));
  auto inner = std::make_shared<ProtocolConfig>(*cfg_);
  inner->disable_http_mask = true;
  // A configured 5 seconds becomes 15, while 30 stays 30.
  inner->handshake_timeout_seconds = std::max(inner->handshake_timeout_seconds, 15);
  tunnel_cfg_ = std::move(inner);
}

Task<HTTPMaskTunnelServer::Wrapped> HTTPMaskTunnelServer::WrapConn(common::net::ConnPtr conn) {
  if (!conn) co_return Wrapped{nullptr, nullptr, true, false, Error::New("nil conn")};
  // Without a tunnel server the connection passes through unread.
  if (!server_) co_return Wrapped{std::move(conn), cfg_};
  obfs::httpmask::Handled h = co_await server_->HandleConn(conn);
  if (h.err) co_return Wrapped{nullptr, nullptr, true, false, h.err};
  switch (h.result) {
    case obfs::httpmask::HandleResult::kPassThrough:
      // The handler may supply a replacement connection, which is then preferred to the original.
      co_return Wrapped{h.conn ? h.conn : conn, cfg_, false, h.rejected};
    case obfs::httpmask::HandleResult::kStartTunnel:
      co_return Wrapped{h.conn, tunnel_cfg_};
    case obfs::httpmask::HandleResult::kDone:
      break;
  }
  // A finished request comes back as handled, with no connection and no error, so the caller has
  // nothing to run a handshake on.
  co_return Wrapped{nullptr, nullptr, true};
}

}  // namespace ferrox::transport::sudoku
