// A connection's set-up, the packets it receives, its timers, and its end.
#include <algorithm>

#include "transport/quic/endpoint_detail.hpp"
#include "transport/quic/engine_tls.hpp"

namespace ferrox::transport::quic {

// The wake_ timers serve as condition variables: they are set to a time that never comes, and
// cancelling one wakes whoever waits on it in WaitOn.
Connection::Connection(Private, Executor strand, PacketConnPtr pc, Addr local, Addr remote, bool server)
    : strand_(std::move(strand)),
      pc_(std::move(pc)),
      local_(std::move(local)),
      remote_(std::move(remote)),
      server_(server),
      ref_(std::make_unique<ConnRef>()),
      wake_write_(strand_, asio::steady_timer::time_point::max()),
      wake_accept_(strand_, asio::steady_timer::time_point::max()),
      wake_dgram_(strand_, asio::steady_timer::time_point::max()),
      wake_open_(strand_, asio::steady_timer::time_point::max()),
      wake_handshake_(strand_, asio::steady_timer::time_point::max()),
      expiry_(strand_) {
  // TLS glue holds only this reference and gets back to the ngtcp2 connection through GetConn and
  // user_data.
  ref_->ref.get_conn = Callbacks::GetConn;
  ref_->ref.user_data = this;
  ref_->self = this;
}

// The ngtcp2 connection goes first, because it still refers to the TLS session and, through its
// copied controller table, to the host in `sender_`.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  FreeSession();
}

// ngtcp2 requires time that does not run backwards, and Receive may have advanced `last_ts_` with
// a caller's timestamp, so the larger of the two is returned.
uint64_t Connection::Now() {
  last_ts_ = std::max(last_ts_, static_cast<uint64_t>(GetClock().Monotonic().count()));
  return last_ts_;
}

// Null when no custom sender was installed and ngtcp2's own controller is in charge.
congestion::Sender* Connection::Sender() { return sender_ ? &sender_->Get() : nullptr; }

Result<void> Connection::InitCommon(const Options& o) {
  datagrams_ = o.datagrams;
  stream_window_ = o.stream_window;
  return ConfigureSession(o);
}

namespace {

void FillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const Options& o) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = static_cast<uint64_t>(GetClock().Monotonic().count());
  settings.handshake_timeout = static_cast<uint64_t>(o.handshake_timeout.count());
  // An unset maximum means twice the initial window, and a maximum below the initial window is
  // raised to it. With an initial 1 MiB, 0 gives 2 MiB and 512 KiB gives 1 MiB. The stream window
  // follows the same rule.
  settings.max_window = std::max(o.max_connection_window ? o.max_connection_window : o.connection_window * 2,
                                 o.connection_window);
  settings.max_stream_window = std::max(o.max_stream_window ? o.max_stream_window : o.stream_window * 2,
                                        o.stream_window);
  settings.no_pmtud = o.mtu_discovery ? 0 : 1;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_window;
  params.initial_max_stream_data_bidi_remote = o.stream_window;
  params.initial_max_stream_data_uni = o.stream_window;
  params.initial_max_data = o.connection_window;
  params.initial_max_streams_bidi = o.max_streams;
  params.initial_max_streams_uni = o.max_streams;
  params.max_idle_timeout = static_cast<uint64_t>(o.idle_timeout.count());
  // Left at the default of 0, this parameter tells the peer that datagram frames are not accepted.
  if (o.datagrams) params.max_datagram_frame_size = o.max_datagram_frame_size;
}

}  // namespace

// Everything that ngtcp2 reads from settings, params and callbacks must be in place before
// ngtcp2_conn_client_new; the TLS handle, ticket parameters and keep-alive need the finished
// connection and follow it. Without a verifier the call fails unless the options explicitly ask
// for an insecure connection.
Result<void> Connection::InitClient(const ClientOptions& o, std::vector<uint8_t> ech_config_list) {
  if (!o.verify && !o.insecure) return Error::New("quic: no certificate verifier");
  verify_ = o.verify;
  server_name_ = o.server_name;
  // A null engine is not an error: it selects the path that uses `session_` as the native TLS
  // handle.
  component::tls::ConfigPtr engine = TRY(InitClientTls(o, std::move(ech_config_list)));

  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  // The client invents both IDs; the destination one serves only until the server answers with an
  // ID of its own.
  RandomBytes({dcid.data, kCidLen});
  RandomBytes({scid.data, kCidLen});
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(remote_);
  if (!la) return la.error();
  if (!ra) return ra.error();
  ngtcp2_path path = PathOf(*la, *ra);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, o);
  flow_ = {o.stream_window, o.connection_window, settings.max_stream_window, settings.max_window, !settings.no_pmtud};
  last_ts_ = settings.initial_ts;
  // Declared at function scope because settings only points into these bytes, which must stay
  // alive until the connection has been created.
  std::optional<std::vector<uint8_t>> token;
  if (o.tokens) {
    tokens_ = o.tokens;
    token_origin_ = TokenOrigin(o.server_name, remote_.String());
    token = tokens_->Pop(token_origin_);
    if (token) {
      settings.token = token->data();
      settings.tokenlen = token->size();
    }
  }
  if (o.sender) {
    // The maker returns null for an unknown controller name; settings then stays untouched and
    // ngtcp2 keeps its own controller. Sender and host get the same starting datagram size, so
    // that Bind forwards only real growth.
    if (auto s = o.sender(static_cast<uint16_t>(settings.max_tx_udp_payload_size))) {
      sender_ = std::make_unique<congestion::SenderHost>(std::move(s), settings.max_tx_udp_payload_size);
      sender_->Install(settings);
    }
  }
  ngtcp2_callbacks cb = Callbacks::Make(false);
  if (engine) EngineTls::Hook(cb, false);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                  this);
  if (rv != 0) return NgError("client", rv);
  if (engine) {
    engine_tls_ = TRY(EngineTls::New(conn_, false, std::move(engine), o.key_log));
  } else {
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // Remembered transport parameters are applied only when early data was attempted, and only now
    // that there is a connection to put them on.
    if (early_attempted_) UseTicketParams();
  }
  if (o.keep_alive > Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(
                                                  std::chrono::duration_cast<std::chrono::nanoseconds>(o.keep_alive).count()));
  }
  // Incoming packets carry our source ID as their destination, so its key is recorded among this
  // connection's IDs.
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

// `hdp` must point to the ngtcp2_pkt_hd of the client's first packet, passed untyped. `scid_bytes`
// is the ID chosen for this side and must fit in an ngtcp2_cid, which holds 20 bytes.
Result<void> Connection::InitServer(const ServerOptions& o, const void* hdp, const ServerCredentials& cred,
                                    std::span<const uint8_t> scid_bytes, const component::tls::ConfigPtr& engine) {
  const auto& hd = *static_cast<const ngtcp2_pkt_hd*>(hdp);
  TRY_VOID(InitServerTls(o, cred, engine != nullptr));

  ngtcp2_cid scid;
  scid.datalen = scid_bytes.size();
  std::memcpy(scid.data, scid_bytes.data(), scid_bytes.size());
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(remote_);
  if (!la) return la.error();
  if (!ra) return ra.error();
  ngtcp2_path path = PathOf(*la, *ra);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, o);
  flow_ = {o.stream_window, o.connection_window, settings.max_stream_window, settings.max_window, !settings.no_pmtud};
  last_ts_ = settings.initial_ts;
  // Only a token of ours lifts the anti-amplification limit; any other is ignored.
  token_validated_ = owner_ && AcceptAddressToken({hd.token, hd.tokenlen}, last_ts_);
  if (token_validated_) {
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_NEW_TOKEN;
  }
  // The client compares this parameter with the destination ID of its first packet and drops the
  // connection if they differ.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  const auto& secret = ResetSecret();
  // The token depends only on the secret and the connection ID, so it can be computed again from
  // the ID of a packet whose connection state is gone.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid);
  if (o.sender) {
    if (auto s = o.sender(static_cast<uint16_t>(settings.max_tx_udp_payload_size))) {
      sender_ = std::make_unique<congestion::SenderHost>(std::move(s), settings.max_tx_udp_payload_size);
      sender_->Install(settings);
    }
  }
  ngtcp2_callbacks cb = Callbacks::Make(true);
  if (engine) EngineTls::Hook(cb, true);
  const int rv =
      ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return NgError("server", rv);
  if (engine) {
    engine_tls_ = TRY(EngineTls::New(conn_, true, engine));
  } else {
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    TRY_VOID(InitServerTickets(o));
  }
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

// The map owns the stream state while ngtcp2 keeps a bare pointer to it, so an entry must stay in
// the map for as long as ngtcp2 may hand that pointer back. A bidirectional stream keeps the
// default directions of StreamState.
Connection::StreamStatePtr Connection::AddStream(int64_t id, bool local) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = local;
  const bool uni = ngtcp2_is_bidi_stream(id) == 0;
  if (uni) {
    // A unidirectional stream is send-only for its opener and receive-only for the peer.
    s->readable = !local;
    s->writable = local;
  }
  s->wake_read.emplace(strand_, asio::steady_timer::time_point::max());
  s->wake_write.emplace(strand_, asio::steady_timer::time_point::max());
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

// Returns false once the connection is finished, and true otherwise, even when this packet was
// dropped. A `now` of 0 means the clock is read here.
bool Connection::Receive(std::span<const std::byte> pkt, const Addr& from, uint64_t now) {
  if (closed_) return false;
  if (now == 0) {
    now = Now();
  } else {
    // A caller's timestamp can be older than one already used: with `last_ts_` at 500, a packet
    // stamped 480 is processed at 500.
    last_ts_ = std::max(last_ts_, now);
    now = last_ts_;
  }
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(from);
  if (!la || !ra) return true;
  ngtcp2_path path = PathOf(*la, *ra);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(),
                                      now);
  if (rv != 0) {
    // Only this packet is unusable; the connection goes on as before.
    if (rv == NGTCP2_ERR_DISCARD_PKT) return true;
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
      // The peer's code and reason tell an application close (an authentication refused) from a
      // transport error.
      const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
      if (cc && (cc->error_code != 0 || cc->reasonlen > 0)) {
        Terminate(Error::Format("quic: connection closed by peer (code {:#x}{}{})", cc->error_code,
                                cc->reasonlen ? ": " : "",
                                std::string_view(reinterpret_cast<const char*>(cc->reason), cc->reasonlen)));
      } else {
        Terminate(Error::New("quic: connection closed by peer"));
      }
      return false;
    }
    // A reason recorded earlier in `close_error_` is preferred, since it says more than ngtcp2's
    // general read error.
    Error err = close_error_ ? close_error_ : NgError("read", rv);
    // A server that failed on a client's first flight may hold no keys to close with (ngtcp2
    // asserts on it): such a client is left to time out, unless TLS itself failed.
    if (server_ && !handshake_done_ && rv != NGTCP2_ERR_CRYPTO) {
      Terminate(std::move(err));
      return false;
    }
    // Tell the peer why, when the failure is ours to report.
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    // A TLS failure is sent as the alert that TLS raised, so the peer sees the handshake cause;
    // other failures are mapped from ngtcp2's own error code.
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    }
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, Now());
    if (n > 0) {
      auto pc = pc_;
      // The send runs after this function has returned, so it needs its own copy of the packet,
      // because `buf` lives on the stack.
      auto data = std::make_shared<std::vector<std::byte>>(reinterpret_cast<std::byte*>(buf.data()),
                                                           reinterpret_cast<std::byte*>(buf.data()) + n);
      common::runtime::Spawn(
          strand_,
          [](PacketConnPtr pc, std::shared_ptr<std::vector<std::byte>> d, Addr to) -> Task<void> {
            co_await pc->WriteTo(*d, to);
          }(pc, data, remote_),
          "quic close");
    }
    Terminate(std::move(err));
    return false;
  }
  // The peer's address is the one ngtcp2 chose: a packet from a new address moves the connection
  // only when it is the newest one (a late packet from an address the peer has left does not pull
  // it back), and ngtcp2 validates the new path itself.
  const ngtcp2_path* cur = ngtcp2_conn_get_path(conn_);
  if (SameSockAddr(cur->remote, path.remote)) {
    if (!(from == remote_)) remote_ = from;
  } else {
    FollowPath();
  }
  read_any_ = true;
  // A received packet may call for an ack, open a window or free congestion room, so the writer is
  // woken after each one that was processed.
  Kick();
  return true;
}

void Connection::FollowPath() {
  // An address that does not convert to one with an IP is ignored, so `remote_` keeps its last
  // usable value.
  if (Addr a = FromSockAddr(ngtcp2_conn_get_path(conn_)->remote); a.IP() && !(a == remote_)) remote_ = std::move(a);
}

// The flag records the request for a writer that is busy and not waiting, while the cancel wakes a
// parked one. Clearing `writer_parked_` makes further kicks cost only the flag until the writer
// parks again.
void Connection::Kick() {
  kicked_ = true;
  if (writer_parked_) {
    writer_parked_ = false;
    wake_write_.cancel();
  }
}

// The chunk comes back empty, with kChunk bytes reserved, whether it is reused or new.
StreamChunk Connection::TakeChunk() {
  StreamChunk chunk;
  if (!spare_chunks_.empty()) {
    chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
  } else {
    chunk.reserve(kChunk);
  }
  return chunk;
}

void Connection::GiveBack(StreamChunk&& chunk) {
  // Only chunks of exactly the standard capacity are pooled, which keeps out grown buffers and
  // ones whose storage was moved away. Past the limit the chunk is left to its owner to free.
  if (spare_chunks_.size() >= kBusySpareChunks || chunk.capacity() != kChunk) return;
  chunk.clear();
  spare_chunks_.push_back(std::move(chunk));
}

void Connection::ArmTimer() {
  if (closed_) return;
  // A wake-up already armed for no later stays: re-arming after every flush costs timer work per
  // packet, and a wake-up that comes early only makes the loop look again.
  const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // With a wake-up armed for 100, an expiry of 150 changes nothing and one of 80 re-arms.
  // UINT64_MAX in `wake_at_` means that none is armed.
  if (wake_at_ <= expiry) return;
  ArmWake(expiry);
}

// `at` is an absolute time on the same monotonic clock as Now, not a delay. The callback holds
// only a weak pointer, so a pending timer does not keep the connection alive.
void Connection::ArmWake(uint64_t at) {
  wake_at_ = at;
  std::weak_ptr<Connection> weak = weak_from_this();
  expiry_.Arm(Duration(static_cast<int64_t>(at)), [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // Cleared before anything else, or ArmTimer would take the wake-up that has just fired for one
    // still pending and arm no other.
    self->wake_at_ = UINT64_MAX;
    // The wake-up may be the pacer's, or ngtcp2's expiry may have moved later since it was armed.
    if (ngtcp2_conn_get_expiry(self->conn_) <= self->Now()) {
      const int rv = ngtcp2_conn_handle_expiry(self->conn_, self->Now());
      if (rv != 0) {
        self->Terminate(rv == NGTCP2_ERR_IDLE_CLOSE ? Error::New("quic: idle timeout") : NgError("timer", rv));
        return;
      }
      self->FollowPath();  // a failed path validation falls back to the address validated before
    }
    self->Kick();
  });
}


// Only the first call has an effect, and a reason that is already recorded wins over `err`.
// Waiters are cancelled after the errors and flags are set, so a coroutine that wakes finds out
// why.
void Connection::Terminate(Error err) {
  if (closed_.load(std::memory_order_relaxed)) return;
  if (!close_error_) close_error_ = std::move(err);
  closed_.store(true, std::memory_order_release);  // after the reason: whoever sees it set sees the reason
  for (auto& [id, s] : streams_) {
    // A stream that already failed on its own, for example through a reset, keeps that more
    // precise error.
    if (!s->read_err) s->read_err = close_error_;
    if (!s->write_err) s->write_err = close_error_;
    s->closed = true;
    if (s->wake_read) s->wake_read->cancel();
    if (s->wake_write) s->wake_write->cancel();
  }
  wake_write_.cancel();
  wake_accept_.cancel();
  wake_dgram_.cancel();
  wake_open_.cancel();
  wake_handshake_.cancel();
  expiry_.Cancel();
  if (owner_) owner_->Forget(this);
  // A client closes the packet connection here, while a server leaves it open.
  if (!server_) pc_->Close();
}

// May be called from outside the strand: the work is dispatched there, the captured shared pointer
// keeps the connection alive, and the reason is copied because the view may not last until then.
void Connection::Close(uint64_t app_error, std::string_view reason) {
  asio::dispatch(strand_, [self = shared_from_this(), app_error, reason = std::string(reason)] {
    if (self->closed_) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, app_error, reinterpret_cast<const uint8_t*>(reason.data()),
                                       reason.size());
    std::array<uint8_t, kMaxPacket> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(self->conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr,
                                                      self->Now());
    auto pc = self->pc_;
    auto remote = self->remote_;
    // If no close packet could be written, nothing is spawned and Terminate closes a client's
    // socket right away.
    if (n > 0) {
      auto data = std::make_shared<std::vector<std::byte>>(reinterpret_cast<std::byte*>(buf.data()),
                                                           reinterpret_cast<std::byte*>(buf.data()) + n);
      // Read before `server_` is overwritten below, so the spawned send still knows whether it
      // must close the socket.
      const bool own = !self->server_;
      common::runtime::Spawn(
          self->strand_,
          [](PacketConnPtr pc, std::shared_ptr<std::vector<std::byte>> d, Addr to, bool own) -> Task<void> {
            co_await pc->WriteTo(*d, to);
            if (own) pc->Close();
          }(pc, data, remote, own),
          "quic close");
      self->server_ = true;  // the spawned send closes the client's socket after the packet left
    }
    self->Terminate(Error::New("quic: connection closed"));
  });
}

// An empty Error means only that the wait ended without the deadline passing, so callers must
// check their condition again. Cancelling `t` is the normal way to wake it, which is why the
// wait's own error code is dropped.
Task<Error> Connection::WaitOn(asio::steady_timer& t, Deadline deadline) {
  std::optional<ClockTimer> dl;
  if (deadline.IsSet()) {
    if (deadline.Passed()) co_return Error::Timeout();
    dl.emplace(strand_);
    // The deadline wakes the waiter through the same cancel as a real event; the check after the
    // wait tells the two apart.
    dl->Arm(deadline.Instant(), [&t] { t.cancel(); });
  }
  // Setting the expiry also cancels waits already pending on this timer, so a second waiter wakes
  // the first.
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  if (deadline.IsSet() && deadline.Passed()) co_return Error::Timeout();
  co_return Error{};
}

}  // namespace ferrox::transport::quic
