/*
 * Dials TCP and UDP through one shared QUIC connection, which is created on demand and replaced
 * once it has closed. OpenStream holds reconnect_ while it finds or makes the connection; Connect
 * performs the hello exchange, sets the sending rate and starts the datagram loop. A dial then
 * writes its request on a new stream and reads the response. UDP sessions register in a map
 * belonging to their connection, through which ReceiveDatagrams routes reassembled packets.
 * reconnect_ orders dialing and closing, while sessions_mu_ covers the maps and outside reads of
 * conn_.
 */
#include "transport/hysteria/v1/client.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/clock_timer.hpp"

#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/hysteria/switch_sender.hpp"
#include "transport/hysteria/v1/protocol.hpp"

namespace ferrox::transport::hysteria::v1 {

namespace {

constexpr uint64_t kCloseProtocolError = 1;
constexpr uint64_t kCloseAuthError = 2;
constexpr auto kControlStreamWait = std::chrono::seconds(10);

// The TCP connection with fast open: the server's response is read in front of the first data.
class FastOpenConn final : public common::net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // The first Read consumes the server's response before any payload, so a rejection that DialTcp
  // did not wait for surfaces here. established_ is set only after an accepted response; a failure
  // closes the stream.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (!established_) {
      auto resp = co_await ReadServerResponse(*inner_);
      if (!resp) {
        inner_->Close();
        co_return IoResult{0, resp.error()};
      }
      if (!resp->ok) {
        inner_->Close();
        co_return IoResult{0, Error::Format("connection rejected: {}", resp->message)};
      }
      established_ = true;
    }
    co_return co_await inner_->Read(buf);
  }

 private:
  bool established_ = false;
};

Task<Error> SendUdp(quic::ConnectionPtr conn, uint32_t session, std::span<const std::byte> data,
                    const common::net::Addr& to) {
  UdpMessage m;
  m.session = session;
  if (to.IsDomain()) {
    m.host = to.Host();
  } else if (const auto* ap = to.IP()) {
    m.host = ap->addr.String();
  }
  m.port = to.Port();
  m.data = data;
  // Keeps 8 bytes below the connection's limit and never exceeds 1200: a limit of 1000 gives 992,
  // 1400 gives 1200. A limit of 8 or less gives 0 instead of wrapping around.
  const size_t max = std::min<size_t>(1200, conn->MaxDatagramSize() > 8 ? conn->MaxDatagramSize() - 8 : 0);
  auto dgrams = EncodeUdpDatagrams(m, max);
  if (!dgrams) co_return dgrams.error();
  // Fragments go out in order, and the first failure abandons the rest. The receiver then lacks a
  // piece of the packet.
  for (auto& d : *dgrams) {
    if (auto err = co_await conn->SendDatagram(d)) co_return err;
  }
  co_return Error{};
}

}  // namespace

std::shared_ptr<Client> Client::New(ClientOptions options) {
  options.quic.datagrams = true;
  if (options.quic.keep_alive == Duration::zero()) options.quic.keep_alive = kKeepAlive;
  // SwitchTo acts only on a SwitchSender, so the factory must be in place before the connection is
  // dialed.
  if (options.brutal) options.quic.sender = SwitchableSenders();
  return std::make_shared<Client>(Private{}, std::move(options));
}

// Takes sessions_mu_ rather than reconnect_, so it need not wait for a dial in progress. That
// works because OpenStream assigns conn_ under both locks.
quic::ConnectionPtr Client::Current() {
  std::lock_guard lock(sessions_mu_);
  return conn_;
}

// Runs with reconnect_ held by OpenStream. It returns a ready connection but leaves conn_ alone;
// the caller stores it. Failures after the dial go through `fail`, which closes the new connection
// before returning the error.
Task<Result<quic::ConnectionPtr>> Client::Connect() {
  auto conn = co_await DialOverCarrier(o_.carrier, o_.quic);
  if (!conn) co_return conn.error();
  auto c = *conn;
  auto fail = [&](uint64_t code, std::string_view reason, Error err) -> Error {
    c->Close(code, reason);
    return err;
  };
  auto hello = EncodeClientHello(o_.send_bps, o_.recv_bps, o_.auth);
  if (!hello) co_return fail(kCloseProtocolError, "protocol error", hello.error());
  // The open waits while the server grants no stream. The limit closes the connection, which ends
  // that wait; whichever of the two claims the outcome first decides it, so a stream opened just as
  // the limit struck is still closed here rather than dropped.
  auto expired = std::make_shared<std::atomic<bool>>(false);
  ClockTimer limit(co_await asio::this_coro::executor);
  limit.Arm(GetClock().Monotonic() + kControlStreamWait, [c, expired] {
    if (!expired->exchange(true)) c->Close(kCloseProtocolError, "protocol error");
  });
  auto control = co_await c->OpenStream();
  limit.Cancel();
  if (expired->exchange(true)) {
    if (control) (*control)->Close();
    co_return fail(kCloseProtocolError, "protocol error", Error::Timeout());
  }
  if (!control) co_return fail(kCloseProtocolError, "protocol error", control.error());
  if (auto w = co_await (*control)->Write(*hello); w.err) co_return fail(kCloseProtocolError, "protocol error", w.err);
  auto sh = co_await ReadServerHello(**control);
  if (!sh) co_return fail(kCloseProtocolError, "protocol error", sh.error());
  if (!sh->ok) co_return fail(kCloseAuthError, "auth error", Error::Format("auth error: {}", sh->message));
  // What the server is willing to receive becomes this side's sending rate. A declared rate of 0
  // makes SwitchTo choose BBR instead.
  if (o_.brutal) co_await SwitchTo(c, sh->recv_bps);
  // The control stream stays open, unread, for the connection's life.
  auto sessions = std::make_shared<SessionMap>();
  {
    std::lock_guard lock(sessions_mu_);
    // Each connection gets its own map, so a session id reused by the server on a new connection
    // cannot collide with one from the old.
    sessions_ = sessions;
  }
  // The task holds the client, the connection and the control stream until ReceiveDatagrams
  // returns, which happens when receiving fails.
  common::runtime::Spawn(c->GetExecutor(),
                         [](std::shared_ptr<Client> self, quic::ConnectionPtr c, std::shared_ptr<SessionMap> s,
                            common::net::ConnPtr control) -> Task<void> {
                           co_await self->ReceiveDatagrams(std::move(c), std::move(s));
                           control->Close();
                         }(shared_from_this(), c, sessions, *control),
                         "hysteria datagrams");
  co_return c;
}

// Holding reconnect_ throughout makes concurrent dials share one new connection instead of each
// making its own. A stream that cannot be opened on the current connection leads to one reconnect;
// a second failure is returned to the caller.
Task<Result<Client::Opened>> Client::OpenStream() {
  auto guard = co_await reconnect_.ScopedLock();
  if (closed_) co_return Error::New(std::string(kErrClosed));
  if (!conn_ || conn_->Closed()) {
    auto c = co_await Connect();
    if (!c) co_return c.error();
    // reconnect_ is already held; this second lock is for Current, which reads conn_ without it.
    std::lock_guard lock(sessions_mu_);
    conn_ = *c;
  }
  if (!conn_->Closed()) {
    auto s = co_await conn_->OpenStream();
    if (s) co_return Opened{*s, conn_};
  }
  // Once more on a fresh connection; the old one ends on its own.
  auto c = co_await Connect();
  if (!c) co_return c.error();
  {
    std::lock_guard lock(sessions_mu_);
    conn_ = *c;
  }
  auto s = co_await conn_->OpenStream();
  if (!s) co_return s.error();
  co_return Opened{*s, conn_};
}

Task<Result<common::net::ConnPtr>> Client::DialTcp(std::string host, uint16_t port) {
  auto opened = co_await OpenStream();
  if (!opened) co_return opened.error();
  auto stream = opened->stream;
  auto req = EncodeClientRequest({false, std::move(host), port});
  if (!req) {
    stream->Close();
    co_return req.error();
  }
  if (auto w = co_await stream->Write(*req); w.err) {
    stream->Close();
    co_return w.err;
  }
  // Returns before the server has answered, saving a round trip; FastOpenConn reads the answer
  // later.
  if (o_.fast_open) co_return common::net::ConnPtr(std::make_shared<FastOpenConn>(stream));
  auto resp = co_await ReadServerResponse(*stream);
  if (!resp || !resp->ok) {
    stream->Close();
    co_return resp ? Error::Format("connection rejected: {}", resp->message) : resp.error();
  }
  co_return stream;
}

Task<Result<common::net::PacketConnPtr>> Client::DialUdp() {
  auto opened = co_await OpenStream();
  if (!opened) co_return opened.error();
  auto stream = opened->stream;
  auto conn = opened->conn;
  // The result is used unchecked below because an overlong host is the encoder's sole error, and
  // this host is empty.
  auto req = EncodeClientRequest({true, {}, 0});
  if (auto w = co_await stream->Write(*req); w.err) {
    stream->Close();
    co_return w.err;
  }
  auto resp = co_await ReadServerResponse(*stream);
  if (!resp || !resp->ok) {
    stream->Close();
    co_return resp ? Error::Format("connection rejected: {}", resp->message) : resp.error();
  }
  const uint32_t id = resp->udp_session;
  std::shared_ptr<SessionMap> map;
  {
    std::lock_guard lock(sessions_mu_);
    map = sessions_;
  }
  auto self = shared_from_this();
  auto session = std::make_shared<UdpSession>(
      conn->GetExecutor(), conn->LocalAddr(),
      [conn, id](std::span<const std::byte> data, const common::net::Addr& to) { return SendUdp(conn, id, data, to); },
      [self, map, id, stream] {
        {
          // Erases from the captured map, not from sessions_, which may by now belong to a newer
          // connection where the same id names another session.
          std::lock_guard lock(self->sessions_mu_);
          map->erase(id);
        }
        stream->Close();
      });
  {
    std::lock_guard lock(sessions_mu_);
    (*map)[id] = session;
  }
  // The request stream carries nothing more; its end (or a read deadline) ends the session.
  common::runtime::Spawn(
      conn->GetExecutor(),
      [](common::net::ConnPtr stream, std::weak_ptr<UdpSession> weak) -> Task<void> {
        // Whatever arrives is discarded; the loop waits for an error. The weak reference keeps
        // this task from prolonging the session's life.
        std::vector<std::byte> buf(1024);
        for (;;) {
          auto r = co_await stream->Read(buf);
          if (r.err) break;
        }
        if (auto s = weak.lock()) s->Close();
      }(stream, session),
      "hysteria udp hold");
  co_return common::net::PacketConnPtr(session);
}

// Runs once per connection. Malformed messages, incomplete fragments and packets for unknown or
// expired sessions are dropped without ending the loop; a failed receive ends it.
Task<void> Client::ReceiveDatagrams(quic::ConnectionPtr conn, std::shared_ptr<SessionMap> sessions) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    auto m = ParseUdpMessage(*d);
    if (!m) continue;
    std::optional<std::vector<std::byte>> whole;
    {
      // defrag_ belongs to the client, so the loop of an old connection may still use it while a
      // new one runs.
      std::lock_guard lock(defrag_mu_);
      whole = defrag_.Feed({m->msg_id, m->frag_id, m->frag_count, m->data});
    }
    if (!whole) continue;
    std::shared_ptr<UdpSession> s;
    {
      std::lock_guard lock(sessions_mu_);
      // The map holds weak references, so lock() returns null for a session already destroyed. The
      // strong reference taken here lets Offer run after sessions_mu_ is released.
      if (auto it = sessions->find(m->session); it != sessions->end()) s = it->second.lock();
    }
    if (s) s->Offer(std::move(*whole), UdpAddrOf(m->host, m->port));
  }
}

// Waits for a dial that is inside OpenStream. Since closed_ is set under the same lock, no later
// dial can create a connection.
Task<Error> Client::Close() {
  auto guard = co_await reconnect_.ScopedLock();
  closed_ = true;
  if (conn_) conn_->Close(0, "");
  co_return Error{};
}

}  // namespace ferrox::transport::hysteria::v1
