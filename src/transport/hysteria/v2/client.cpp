/*
 * Keeps one authenticated QUIC connection and runs TCP streams and UDP sessions over it. Both dial
 * methods go through Ready, which reuses the live State or has Connect dial, authenticate and set
 * the send rate. Connect also spawns ReceiveDatagrams, which routes incoming datagrams to sessions
 * by ID until the connection ends. `connect_` puts connecting and closing in sequence and may be
 * held across a co_await, while `mu_` covers only short, non-suspending sections.
 */
#include "transport/hysteria/v2/client.hpp"

#include "common/runtime/runtime.hpp"
#include "transport/hysteria/switch_sender.hpp"
#include "transport/hysteria/v2/protocol.hpp"

namespace ferrox::transport::hysteria::v2 {

std::shared_ptr<Client> Client::New(ClientOptions options) {
  options.quic.datagrams = true;
  // The rate is known only after authentication, so the connection starts with a sender that
  // SwitchTo can replace later.
  options.quic.sender = SwitchableSenders();
  if (options.quic.keep_alive == Duration::zero()) options.quic.keep_alive = kKeepAlive;
  return std::make_shared<Client>(Private{}, std::move(options));
}

quic::ConnectionPtr Client::Current() {
  std::lock_guard lock(mu_);
  // Null before the first connection and after Close; the connection returned may already have
  // ended.
  return state_ ? state_->conn : nullptr;
}

uint64_t Client::SendRate() {
  std::lock_guard lock(mu_);
  return send_rate_;
}

Task<Result<std::shared_ptr<Client::State>>> Client::Connect() {
  if (!o_.auth) co_return Error::New("hysteria2: no HTTP/3 authentication available");
  auto conn = co_await DialOverCarrier(o_.carrier, o_.quic);
  if (!conn) co_return conn.error();
  auto c = *conn;
  auto done = co_await o_.auth(c, AuthRequest{o_.password, o_.down});
  if (!done) {
    c->Close(kCloseProtocolError);
    co_return done.error();
  }
  const auto* resp = &done->response;
  if (resp->status != kStatusAuthOk) {
    c->Close(kCloseProtocolError);
    co_return Error::Format("hysteria2: authentication failed, HTTP status {}", resp->status);
  }
  const uint64_t rate = ClientSendRate(*resp, o_.up);
  // Done before the State is handed out, so no proxy stream or UDP session starts under the sender
  // used before authentication.
  co_await SwitchTo(c, rate, o_.cwnd);
  auto state = std::make_shared<State>();
  state->conn = c;
  state->udp = resp->udp;
  // Moved last, because `resp` points into `*done` and is read up to the line above.
  state->auth = std::move(*done);
  {
    std::lock_guard lock(mu_);
    send_rate_ = rate;
  }
  common::runtime::Spawn(c->GetExecutor(), ReceiveDatagrams(shared_from_this(), state), "hysteria2 datagrams");
  co_return state;
}

Task<Result<std::shared_ptr<Client::State>>> Client::Ready() {
  // Dials that arrive together queue here; the first one connects and the rest then find its State
  // instead of opening connections of their own.
  auto guard = co_await connect_.ScopedLock();
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Error::New("closed");
    if (state_ && !state_->conn->Closed()) co_return state_;
  }
  auto s = co_await Connect();
  if (!s) co_return s.error();
  std::lock_guard lock(mu_);
  if (closed_) {
    (*s)->conn->Close(kCloseOk);
    co_return Error::New("closed");
  }
  state_ = *s;
  co_return state_;
}

Task<Result<common::net::ConnPtr>> Client::DialTcp(std::string address) {
  auto state = co_await Ready();
  if (!state) co_return state.error();
  auto open = [](const State& s) {
    // The HTTP/3 session, when there is one, must open the stream itself so that it can coexist
    // with HTTP/3's own streams.
    return s.auth.open_stream ? s.auth.open_stream() : s.conn->OpenStream();
  };
  auto stream = co_await open(**state);
  if (!stream) {
    // The connection may have died between the check and the open: reconnect once.
    state = co_await Ready();
    // Ready returns the same State if its connection does not report itself closed, so the second
    // try may run on the old connection.
    if (!state) co_return state.error();
    stream = co_await open(**state);
    if (!stream) co_return stream.error();
  }
  auto s = *stream;
  if (auto w = co_await s->Write(EncodeTcpRequest(address, RandomPadding(64, 512))); w.err) {
    s->Close();
    co_return w.err;
  }
  // Waiting for the response here means the caller gets a stream whose next byte is payload, and a
  // refusal by the server shows up as a dial error.
  auto resp = co_await ReadTcpResponse(*s);
  if (!resp || !resp->ok) {
    s->Close();
    co_return resp ? Error::Format("hysteria2: dial {}: {}", address, resp->message) : resp.error();
  }
  co_return s;
}

Task<Result<common::net::PacketConnPtr>> Client::DialUdp() {
  auto got = co_await Ready();
  if (!got) co_return got.error();
  auto state = *got;
  if (!state->udp) co_return Error::New(std::string(kErrUdpDisabled));
  uint32_t id;
  {
    std::lock_guard lock(mu_);
    // IDs start at 1 and count per State, so a new connection numbers its sessions afresh.
    id = ++state->next_session;
  }
  const size_t mtu = o_.udp_mtu;
  auto conn = state->conn;
  // The session must not keep the client alive. It does hold the State, which is no cycle, since
  // the State refers back to the session only weakly.
  std::weak_ptr<Client> weak = shared_from_this();
  auto session = std::make_shared<UdpSession>(
      conn->GetExecutor(), conn->LocalAddr(),
      [conn, id, mtu](std::span<const std::byte> data, const common::net::Addr& to) -> Task<Error> {
        // The comparison with 8 keeps the unsigned subtraction from wrapping. A maximum of 1100
        // gives 1092 and one of 1300 is capped to 1200, after which the default `udp_mtu` lowers
        // the limit to 1197.
        const size_t quic_max = std::min<size_t>(1200, conn->MaxDatagramSize() > 8 ? conn->MaxDatagramSize() - 8 : 0);
        auto dgrams = EncodeUdpDatagrams(UdpMessage{id, 0, 0, 1, AddrText(to), data}, std::min(mtu, quic_max));
        if (dgrams.empty()) co_return Error::New("hysteria2: UDP packet too large");
        for (auto& d : dgrams) {
          // The first failure ends the packet: fragments already sent stay sent, and the rest are
          // dropped.
          if (auto err = co_await conn->SendDatagram(d)) co_return err;
        }
        co_return Error{};
      },
      [weak, state, id] {
        // `mu_` lives in the client, so once the client is gone there is no lock to take and the
        // entry is left to the State.
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu_);
          state->sessions.erase(id);
        }
      });
  {
    std::lock_guard lock(mu_);
    state->sessions[id].conn = session;
  }
  co_return common::net::PacketConnPtr(session);
}

Task<void> Client::ReceiveDatagrams(std::shared_ptr<Client> self, std::shared_ptr<State> state) {
  for (;;) {
    auto d = co_await state->conn->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUdpMessage(*d);
    // A malformed datagram, or one for an unknown session below, is skipped without ending the
    // loop; only a failed receive does that.
    if (!m) continue;
    std::shared_ptr<UdpSession> target;
    std::optional<std::vector<std::byte>> whole;
    {
      std::lock_guard lock(mu_);
      auto it = state->sessions.find(m->session);
      if (it == state->sessions.end()) continue;
      // The defragmenter is part of the session entry, so it is fed under `mu_`. `m->data` views
      // `*d`, which lives until the end of this iteration.
      whole = it->second.defrag.Feed({m->packet_id, m->frag_id, m->frag_count, m->data});
      target = it->second.conn.lock();
    }
    if (!whole || !target) continue;
    auto addr = SplitHostPortNumber(m->address);
    if (!addr) continue;
    target->Offer(std::move(*whole), UdpAddrOf(addr->first, addr->second));
  }
  // The connection ended: its sessions end with it.
  std::vector<std::shared_ptr<UdpSession>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : state->sessions) {
      if (auto c = s.conn.lock()) ended.push_back(std::move(c));
    }
  }
  // Closed outside the lock, because the callback each session got in DialUdp takes `mu_`, which
  // is not recursive.
  for (auto& c : ended) c->Close();
}

Task<Error> Client::Close() {
  // Waits for a connection attempt in progress, so that its State is already stored and gets
  // closed below rather than outliving the client's closing.
  auto guard = co_await connect_.ScopedLock();
  std::shared_ptr<State> state;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    state = std::move(state_);
  }
  if (state) state->conn->Close(kCloseOk, "proxy removed");
  co_return Error{};
}

}  // namespace ferrox::transport::hysteria::v2
