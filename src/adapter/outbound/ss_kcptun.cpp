/*
 * Runs the streams of a Shadowsocks proxy over a KCP tunnel: one client is built from the plugin
 * options, and each dial opens a stream on it and puts the proxy's own layers on top.
 */
#include "adapter/outbound/ss_kcptun.hpp"

#include "adapter/outbound/conn.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "adapter/outbound/util.hpp"

namespace ferrox::adapter::outbound {

Result<std::shared_ptr<transport::kcp::Client>> NewKcptunClient(const std::string& addr,
                                                               const std::optional<common::yaml::Value>& opts) {
  transport::kcp::Config c;
  auto fail = [&](const Error& e) {
    return Error::WrapText(fmt::format("ss {} initialize kcptun-plugin error: {}", addr, e), e);
  };
  // Without options the default configuration is used, and it passes through Validate like a
  // decoded one.
  if (opts) {
    if (Status st = common::structure::NewDecoder({.TagKey = "obfs", .WeakTypes = true}).Decode(*opts, &c); !st) {
      return fail(st.error());
    }
  }
  if (Error e = c.Validate()) return fail(e);
  return std::make_shared<transport::kcp::Client>(std::move(c));
}

Task<Result<constant::ConnPtr>> ShadowSocks::dialKcptun(ContextPtr ctx, MetadataPtr metadata) {
  // Each new KCP session gets a UDP socket of the adapter's dialer toward the server.
  transport::kcp::DialPacket dial = [this, ctx]() -> Task<Result<std::pair<common::net::PacketConnPtr, common::net::Addr>>> {
    // Resolved on each call, so a new session follows a changed server address.
    CO_TRY(common::net::AddrPort server, co_await resolveUDPAddr(ctx, addr_, basic_.IPVersion));
    CO_TRY(auto pc, co_await dialer_->ListenPacket(ctx, "udp", "", server));
    co_return std::pair<common::net::PacketConnPtr, common::net::Addr>{pc, common::net::Addr::Udp(server)};
  };
  CO_TRY(auto carrier, co_await kcptun_->OpenStream(dial));
  auto s = co_await StreamConnContext(ctx, carrier, *metadata);
  if (!s) {
    // Gives back only this stream; the tunnel client stays open for the others.
    carrier->Close();
    co_return s.error();
  }
  co_return NewConn(std::move(*s), *this);
}

Error ShadowSocks::Close() {
  // Null when the proxy does not use this plugin.
  if (kcptun_) kcptun_->Close();
  return {};
}

}  // namespace ferrox::adapter::outbound
