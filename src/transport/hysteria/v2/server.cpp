/*
 * Accepts QUIC connections, authenticates each by password lookup, then carries its TCP streams
 * and UDP datagrams. ServeOne hands callbacks to front_ and stays suspended until the serving
 * ends; the first successful authentication sets the send rate and starts Datagrams. ProxyStream
 * relays a stream to a dialled target or hands it to o_.handle. Datagrams maps session IDs to
 * sockets, with a ReplyLoop per socket for the way back and a timer task for idle ones. These
 * tasks share one Conn, whose mutex is released before anything is awaited.
 */
#include "transport/hysteria/v2/server.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/relay.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/hysteria/carrier.hpp"
#include "transport/hysteria/defrag.hpp"
#include "transport/hysteria/switch_sender.hpp"
#include "transport/hysteria/v2/protocol.hpp"

namespace ferrox::transport::hysteria::v2 {

// Held by shared_ptr from the callbacks and tasks of one connection, so it lives until the last of
// them ends. mu guards authenticated, user, sessions and ended.
struct Server::Conn {
  quic::ConnectionPtr conn;
  std::mutex mu;
  bool authenticated = false;
  std::string user;
  struct Session {
    common::net::PacketConnPtr socket;
    // Fed only by the receive loop in Datagrams, so it needs no lock.
    Defragger defrag;
    // Shared on its own so that ReplyLoop can stamp it without holding the Session.
    std::shared_ptr<std::atomic<int64_t>> last;  // last activity, steady-clock ticks
  };
  std::map<uint32_t, std::shared_ptr<Session>> sessions;
  // Set under mu in the same step that empties sessions; a session added after that would have
  // nobody to close its socket.
  bool ended = false;
};

namespace {

int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Returns when a read fails without bytes or a datagram cannot be sent.
Task<void> ReplyLoop(quic::ConnectionPtr conn, common::net::PacketConnPtr socket, uint32_t id, size_t mtu,
                     std::shared_ptr<std::atomic<int64_t>> last) {
  std::vector<std::byte> buf(65535);
  for (;;) {
    auto r = co_await socket->ReadFrom(buf);
    if (r.err && r.n == 0) co_return;
    if (r.n == 0) continue;
    *last = SteadyNow();
    // With a connection limit of 1100 the budget is 1092; with 1300 it is 1200, which the default
    // udp_mtu lowers to 1197. The test against 8 keeps the unsigned subtraction from wrapping.
    const size_t quic_max = std::min<size_t>(1200, conn->MaxDatagramSize() > 8 ? conn->MaxDatagramSize() - 8 : 0);
    for (auto& d : EncodeUdpDatagrams(UdpMessage{id, 0, 0, 1, AddrText(r.from), std::span(buf).first(r.n)},
                                      std::min(mtu, quic_max))) {
      if (co_await conn->SendDatagram(d)) co_return;
    }
  }
}

}  // namespace

Task<void> Server::AcceptLoop(std::shared_ptr<Server> self, quic::ServerPtr endpoint) {
  for (;;) {
    auto c = co_await endpoint->Accept();
    if (!c) co_return;
    common::runtime::Spawn((*c)->GetExecutor(), ServeOne(self, *c), "hysteria2 connection");
  }
}

Task<void> Server::ServeOne(std::shared_ptr<Server> self, quic::ConnectionPtr conn) {
  auto c = std::make_shared<Conn>();
  c->conn = conn;
  AuthHandlers h;
  h.authenticate = [self, c](AuthRequest req) -> Task<std::optional<AuthResponse>> {
    auto it = self->o_.users.find(req.auth);
    if (it == self->o_.users.end()) co_return std::nullopt;
    bool first;
    {
      std::lock_guard lock(c->mu);
      // Decided under the lock, so one successful request alone switches the sender and starts
      // Datagrams; a later one just replaces the user name.
      first = !c->authenticated;
      c->authenticated = true;
      c->user = it->second;
    }
    if (first) {
      const uint64_t rate = ServerSendRate(req.rx, self->o_.up, self->o_.ignore_client_bandwidth);
      self->last_rate_ = rate;
      co_await SwitchTo(c->conn, rate, self->o_.cwnd);
      common::runtime::Spawn(c->conn->GetExecutor(), self->Datagrams(self, c), "hysteria2 server datagrams");
    }
    co_return AuthResponse{kStatusAuthOk, true, self->o_.ignore_client_bandwidth, self->o_.down};
  };
  h.authenticated = [c] {
    std::lock_guard lock(c->mu);
    return c->authenticated;
  };
  h.proxy_stream = [self, c](common::net::ConnPtr stream) { return self->ProxyStream(self, c, std::move(stream)); };
  co_await self->front_->Serve(conn, std::move(h));
  std::map<uint32_t, std::shared_ptr<Conn::Session>> sessions;
  {
    std::lock_guard lock(c->mu);
    c->ended = true;
    // Swapped out so that the sockets are closed without holding mu.
    sessions.swap(c->sessions);
  }
  for (auto& [id, s] : sessions) s->socket->Close();
}

Task<void> Server::ProxyStream(std::shared_ptr<Server> self, std::shared_ptr<Conn> c, common::net::ConnPtr stream) {
  auto address = co_await ReadTcpRequest(*stream);
  if (!address) {
    stream->Close();
    co_return;
  }
  std::string user;
  {
    std::lock_guard lock(c->mu);
    user = c->user;
  }
  // A handler gets the stream after success has been answered, so its own dial failures can no
  // longer reach the client as an error response. The dial path below answers only once the
  // outcome is known.
  if (o_.handle) {
    if ((co_await stream->Write(EncodeTcpResponse(true, "Connected", RandomPadding(128, 1024)))).err) {
      stream->Close();
      co_return;
    }
    co_return co_await o_.handle(std::move(*address), std::move(user), std::move(stream));
  }
  auto target = co_await o_.dial(*address, user);
  if (!target) {
    co_await stream->Write(EncodeTcpResponse(false, target.error().Message(), RandomPadding(128, 1024)));
    stream->Close();
    co_return;
  }
  // Relay has not started yet, so a failed response must close both ends here.
  if (auto w = co_await stream->Write(EncodeTcpResponse(true, "Connected", RandomPadding(128, 1024))); w.err) {
    stream->Close();
    (*target)->Close();
    co_return;
  }
  co_await common::net::Relay(stream, *target);
}

Task<void> Server::Datagrams(std::shared_ptr<Server> self, std::shared_ptr<Conn> c) {
  auto conn = c->conn;
  // Sessions quiet for the idle time are closed, checked every second.
  common::runtime::Spawn(
      conn->GetExecutor(),
      [](std::shared_ptr<Conn> c, Duration idle) -> Task<void> {
        // The connection and idle time are parameters, not captures: the coroutine frame keeps its
        // own copies, while captures would vanish with the temporary lambda.
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
          t.expires_after(std::chrono::seconds(1));
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          std::vector<common::net::PacketConnPtr> expired;
          {
            std::lock_guard lock(c->mu);
            if (c->ended || c->conn->Closed()) co_return;
            // Both sides are in steady-clock ticks. With 60 seconds of idle time, a session last
            // active 61 seconds ago goes and one at exactly 60 stays.
            const int64_t limit = SteadyNow() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle).count();
            for (auto it = c->sessions.begin(); it != c->sessions.end();) {
              if (*it->second->last < limit) {
                // The socket is kept for closing after the lock is released.
                expired.push_back(it->second->socket);
                it = c->sessions.erase(it);
              } else {
                ++it;
              }
            }
          }
          for (auto& s : expired) s->Close();
        }
      }(c, o_.udp_idle),
      "hysteria2 udp idle");
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    auto m = ParseUdpMessage(*d);
    if (!m) continue;
    std::shared_ptr<Conn::Session> s;
    std::string user;
    {
      std::lock_guard lock(c->mu);
      if (c->ended) co_return;
      if (auto it = c->sessions.find(m->session); it != c->sessions.end()) s = it->second;
      user = c->user;
    }
    if (!s) {
      // Later datagrams wait while this is awaited, so two messages with the same new ID cannot
      // open two sockets. On failure the message is dropped and the next one with that ID tries
      // again.
      auto socket = co_await o_.listen(user, conn->RemoteAddr());
      if (!socket) continue;
      s = std::make_shared<Conn::Session>();
      s->socket = *socket;
      s->last = std::make_shared<std::atomic<int64_t>>(SteadyNow());
      {
        std::lock_guard lock(c->mu);
        // The connection may have ended during the await above, after ServeOne had already
        // collected the sessions.
        if (c->ended) {
          s->socket->Close();
          co_return;
        }
        c->sessions[m->session] = s;
      }
      common::runtime::Spawn(conn->GetExecutor(), ReplyLoop(conn, s->socket, m->session, o_.udp_mtu, s->last),
                             "hysteria2 udp replies");
    }
    auto whole = s->defrag.Feed({m->packet_id, m->frag_id, m->frag_count, m->data});
    // A message still lacking fragments does not count as activity.
    if (!whole) continue;
    *s->last = SteadyNow();
    // The destination comes from the fragment that completed the message.
    auto to = SplitHostPortNumber(m->address);
    if (!to) continue;
    auto ip = common::net::IPAddr::TryParse(to->first);
    // Names are left to the session's socket to resolve when it can; IP targets go straight out.
    co_await s->socket->WriteTo(*whole, ip ? common::net::Addr::Udp(common::net::AddrPort{*ip, to->second})
                                           : common::net::Addr("udp", to->first, to->second));
  }
}

}  // namespace ferrox::transport::hysteria::v2
