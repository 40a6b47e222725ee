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
Task<void> handleRedir(common::net::ConnPtr conn, constant::TunnelPtr tunnel, std::shared_ptr<const Additions> additions) {
  auto dst = platform::OriginalDst(conn->NativeHandle());
  if (!dst) {
    conn->Close();
    co_return;
  }
  auto [c, md] = adapter::inbound::NewSocket(transport::socks5::AddrFromStdAddrPort(*dst), std::move(conn),
                                             constant::Type::kRedir, *additions);
  co_await tunnel->HandOffTCPConn(std::move(c), std::move(md));
}
}  // namespace

Result<StreamServerPtr> New(std::string_view address, constant::TunnelPtr tunnel, Additions additions) {
  if (additions.empty()) {
    additions = {adapter::inbound::WithInName("DEFAULT-REDIR"), adapter::inbound::WithSpecialRules("")};
  }
  auto l = TRY(tproxy::BindTCP(address, false));
  // The engine's own connections may come back through this listener under any address.
  auto hold = component::loopback::HoldTransparentInbound();
  auto shared = std::make_shared<const Additions>(std::move(additions));
  return StreamServer::Start(std::move(l), std::string(address), [tunnel, shared, hold](common::net::ConnPtr conn) {
    const Executor session_ex = common::runtime::SessionExecutor(conn->GetExecutor());
    common::runtime::Spawn(session_ex, handleRedir(std::move(conn), tunnel, shared), "redir connection");
  }, StreamServer::Handshake::kNone);
}

}  // namespace ferrox::listener::redir
