#include "listener/redir/redir.hpp"

#include "adapter/inbound/util.hpp"
#include "common/net/tcp_listener.hpp"
#include "common/runtime/runtime.hpp"
#include "component/loopback/detector.hpp"
#include "listener/tproxy/tproxy.hpp"
#include "platform/transparent.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::redir {

namespace {
// As the tunnel listener: the record is made at once and the connection's task is the tunnel's own.
void handleRedir(common::net::ConnPtr conn, const constant::TunnelPtr& tunnel, const Additions& additions) {
  auto dst = platform::OriginalDst(conn->NativeHandle());
  if (!dst) {
    conn->Close();
    return;
  }
  auto [c, md] = adapter::inbound::NewSocket(transport::socks5::AddrFromStdAddrPort(*dst), std::move(conn),
                                             constant::Type::kRedir, additions);
  const Executor session_ex = common::runtime::SessionExecutor(c->GetExecutor());
  common::runtime::Spawn(session_ex, constant::HandOffTCPHolding(tunnel, std::move(c), std::move(md)), "redir connection");
}
}  // namespace

Result<StreamServerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-REDIR"), adapter::inbound::WithSpecialRules("")};
  }
  auto l = TRY(tproxy::BindTCP(address, false));
  // The engine's own connections may come back through this listener under any address.
  auto hold = component::loopback::HoldTransparentInbound();
  return StreamServer::Start(
      std::move(l), std::string(address),
      [tunnel, additions = std::move(additions), hold](common::net::ConnPtr conn) {
        handleRedir(std::move(conn), tunnel, additions);
      },
      StreamServer::Handshake::kNone);
}

}  // namespace ferrox::listener::redir
