// The kcp-tun side of the Shadowsocks server: the KCP tunnel on each listening UDP socket, every
// stream it accepts served as an incoming Shadowsocks connection.
#include <cerrno>

#include "adapter/inbound/listen.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/shadowsocks/shadowsocks.hpp"
#include "log/log.hpp"
#include "transport/kcp/tunnel.hpp"

namespace ferrox::listener::shadowsocks {

Error Listener::ServeKcp(const std::shared_ptr<Listener>& self, std::string_view addr) {
  const config::KcpTun& k = self->config_.KcpTun;
  transport::kcp::Config c{
      .key = k.Key, .crypt = k.Crypt, .mode = k.Mode, .conn = k.Conn, .autoexpire = k.AutoExpire,
      .scavengettl = k.ScavengeTTL, .mtu = k.MTU, .ratelimit = k.RateLimit, .sndwnd = k.SndWnd, .rcvwnd = k.RcvWnd,
      .datashard = k.DataShard, .parityshard = k.ParityShard, .dscp = k.DSCP, .nocomp = k.NoComp,
      .acknodelay = k.AckNodelay, .nodelay = k.NoDelay, .interval = k.Interval, .resend = k.Resend,
      .nc = k.NoCongestion, .sockbuf = k.SockBuf, .smuxver = k.SmuxVer, .smuxbuf = k.SmuxBuf,
      .framesize = k.FrameSize, .streambuf = k.StreamBuf, .keepalive = k.KeepAlive,
  };
  if (Error e = c.Validate()) return e;
  auto pc = adapter::inbound::ListenPacketContext(common::runtime::IoExecutor(), context::Context::Background(), "udp", addr);
  if (!pc) return pc.error();
  int one = 1;
  if (common::net::sys::SetOption((*pc)->NativeHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", Error::FromErrno(errno).Message());
  }
  auto socket = std::make_shared<KcpSocket>();
  socket->pc = *pc;
  self->kcpSockets_.push_back(socket);
  auto server = std::make_shared<transport::kcp::Server>(std::move(c));
  std::weak_ptr<Listener> weak = self;
  auto handler = [weak](common::net::ConnPtr stream) -> Task<void> {
    if (auto l = weak.lock()) l->HandleConn(std::move(stream), {});
    co_return;
  };
  common::runtime::Spawn(
      socket->pc->GetExecutor(),
      [](std::shared_ptr<transport::kcp::Server> server, std::shared_ptr<KcpSocket> socket,
         std::function<Task<void>(common::net::ConnPtr)> handler) -> Task<void> {
        co_await server->Serve(socket->pc, std::move(handler));
        socket->done.store(true, std::memory_order_release);
      }(server, socket, handler),
      "shadowsocks kcp-tun");
  return {};
}

}  // namespace ferrox::listener::shadowsocks
