// Session resumption and 0-RTT on the GnuTLS road. The client keeps the tickets its servers sent,
// with the transport parameters 0-RTT data is bound by, in memory per server name, port and ALPN;
// an early dial sends stream data at once and sends it again should the server refuse it. The
// server seals tickets with a key bound to its own transport parameters, so a ticket issued under
// others (larger limits, say) no longer opens and its 0-RTT data is refused with it, and lets
// GnuTLS refuse replayed ClientHellos.
#include <ctime>
#include <mutex>

#include "transport/quic/gnutls_detail.hpp"

namespace ferrox::transport::quic {

namespace {

// Tickets kept per server, and servers kept in all.
constexpr size_t kTicketsPerServer = 4;
constexpr size_t kServers = 256;
// ClientHellos the replay check holds before it refuses 0-RTT data outright.
constexpr size_t kReplayEntries = size_t{1} << 16;

struct StoredTicket {
  std::vector<uint8_t> session;
  std::vector<uint8_t> params;
  // The server's chain as the full handshake checked it: a resumed session shows none, so the
  // next client checks this one with its own verifier before it uses the ticket.
  std::vector<std::vector<std::byte>> chain;
};

// Each ticket is used once (a reused one would link the connections that used it).
class TicketStore {
 public:
  void Put(const std::string& slot, StoredTicket t) {
    std::lock_guard lock(mu_);
    if (!by_slot_.contains(slot) && by_slot_.size() >= kServers) by_slot_.erase(by_slot_.begin());
    auto& q = by_slot_[slot];
    q.push_back(std::move(t));
    if (q.size() > kTicketsPerServer) q.pop_front();
  }
  std::optional<StoredTicket> Take(const std::string& slot) {
    std::lock_guard lock(mu_);
    auto it = by_slot_.find(slot);
    if (it == by_slot_.end()) return std::nullopt;
    StoredTicket t = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) by_slot_.erase(it);
    return t;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<StoredTicket>> by_slot_;
};

TicketStore& Tickets() {
  static TicketStore store;
  return store;
}

}  // namespace

std::vector<uint8_t> Connection::TakeTicket(const ClientOptions& o) {
  // Tickets of a connection that checked no certificate, or showed another client certificate,
  // are kept apart.
  std::string alpn;
  for (const auto& a : o.alpn) alpn += fmt::format("{}{}", alpn.empty() ? "" : ",", a);
  const std::string name = o.server_name.empty() ? IpKey(remote_) : o.server_name;
  ticket_slot_ = fmt::format("{}|{}|{}|{}|{:x}", name, remote_.Port(), alpn, o.insecure ? "insecure" : "verified",
                             std::hash<std::string>{}(o.cert_chain_pem));
  auto t = Tickets().Take(ticket_slot_);
  if (!t) return {};
  if (!o.insecure) {
    // A resumed handshake checks no certificate: this client's verifier (its roots, its pin) sees
    // the chain the ticket was earned with, and a ticket it would not have trusted goes unused.
    if (t->chain.empty()) return {};
    std::vector<std::span<const std::byte>> chain(t->chain.begin(), t->chain.end());
    if (!o.verify || o.verify(chain, o.server_name)) {
      Tickets().Put(ticket_slot_, std::move(*t));  // still good for a client that trusts the server
      return {};
    }
    resumed_chain_ = std::move(t->chain);
  }
  ticket_params_ = std::move(t->params);
  return std::move(t->session);
}

void Connection::UseTicketParams() {
  // Without the limits the server gave last time nothing may go out before the handshake.
  if (ticket_params_.empty() ||
      ngtcp2_conn_decode_and_set_0rtt_transport_params(conn_, ticket_params_.data(), ticket_params_.size()) != 0) {
    early_attempted_ = false;
  }
}

int GnutlsHooks::NewTicket(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                         const gnutls_datum_t*) {
  if (htype != GNUTLS_HANDSHAKE_NEW_SESSION_TICKET || when != GNUTLS_HOOK_POST || !incoming) return 0;
  auto& c = *static_cast<Connection::ConnRef*>(gnutls_session_get_ptr(session))->self;
  if (c.server_ || c.ticket_slot_.empty() || !c.conn_) return 0;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session, &data) != 0) return 0;
  StoredTicket t;
  t.session.assign(data.data, data.data + data.size);
  gnutls_free(data.data);
  if (c.verify_) {
    // The chain of this connection's full handshake, or the one its own ticket carried.
    if (!c.resumed_) {
      unsigned n = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
      for (unsigned i = 0; certs && i < n; ++i) {
        const auto* b = reinterpret_cast<const std::byte*>(certs[i].data);
        t.chain.emplace_back(b, b + certs[i].size);
      }
    } else {
      t.chain = c.resumed_chain_;
    }
    if (t.chain.empty()) return 0;
  }
  std::array<uint8_t, 256> params;
  const auto n = ngtcp2_conn_encode_0rtt_transport_params(c.conn_, params.data(), params.size());
  if (n > 0) t.params.assign(params.data(), params.data() + n);
  Tickets().Put(c.ticket_slot_, std::move(t));
  return 0;
}

Result<void> Server::InitTickets() {
  if (options_.ticket_key.empty()) {
    gnutls_rnd(GNUTLS_RND_KEY, ticket_master_.data(), ticket_master_.size());
  } else if (options_.ticket_key.size() == ticket_master_.size()) {
    std::copy(options_.ticket_key.begin(), options_.ticket_key.end(), ticket_master_.begin());
  } else {
    return Error::Format("quic: a session ticket key has {} bytes, not {}", options_.ticket_key.size(),
                         ticket_master_.size());
  }
  if (options_.early_data) {
    anti_replay_ = std::make_shared<AntiReplay>();
    const int rv = gnutls_anti_replay_init(&anti_replay_->check);
    if (rv != 0) return Gnutls("anti-replay", rv);
    gnutls_anti_replay_set_add_function(anti_replay_->check, AntiReplay::Add);
    gnutls_anti_replay_set_ptr(anti_replay_->check, anti_replay_.get());
  }
  return {};
}

Result<void> Connection::InitServerTickets(const ServerOptions& o) {
  if (!session_ || !owner_) return {};
  std::array<uint8_t, 256> params;
  const auto n = ngtcp2_conn_encode_0rtt_transport_params(conn_, params.data(), params.size());
  if (n < 0) return NgError("transport parameters", static_cast<int>(n));
  std::vector<uint8_t> in(owner_->ticket_master_.begin(), owner_->ticket_master_.end());
  in.insert(in.end(), params.data(), params.data() + n);
  int rv = gnutls_hash_fast(GNUTLS_DIG_SHA512, in.data(), in.size(), ticket_key_.data());
  if (rv != 0) return Gnutls("ticket key", rv);
  gnutls_datum_t key{ticket_key_.data(), static_cast<unsigned>(ticket_key_.size())};
  rv = gnutls_session_ticket_enable_server(session_, &key);
  if (rv != 0) return Gnutls("session tickets", rv);
  if (o.early_data && owner_->anti_replay_) {
    gnutls_anti_replay_enable(session_, owner_->anti_replay_->check);
    // QUIC carries no early data size limit in TLS: the ticket says 0xffffffff (RFC 9001 4.6.1).
    gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
  }
  return {};
}

void Connection::OnHandshakeCompleted() {
  completed_ = true;
  if (!session_) return;
  resumed_ = gnutls_session_is_resumed(session_) != 0;
  const bool accepted = (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  if (server_) {
    early_accepted_ = accepted;
    // One ticket per connection, sent now that the handshake is done; a failure only costs the
    // client its next resumption.
    if (owner_) gnutls_session_ticket_send(session_, 1, 0);
    return;
  }
  if (!early_attempted_) return;
  early_accepted_ = accepted;
  // GnuTLS tells of a refusal only now: ngtcp2 then forgets what went out as 0-RTT and calls
  // EarlyDataRejected.
  if (!accepted) ngtcp2_conn_tls_early_data_rejected(conn_);
}

int Callbacks::EarlyDataRejected(ngtcp2_conn*, void* user_data) {
  C(user_data).ReopenRefusedStreams();
  return 0;
}

void Connection::ReopenRefusedStreams() {
  // ngtcp2 has dropped every stream and starts numbering afresh; ours are opened again in the
  // order they were first opened (so with the same identifiers) and their bytes go out from the
  // start. Nothing sent as 0-RTT was acknowledged.
  std::vector<StreamStatePtr> all;
  for (auto& [id, s] : streams_) all.push_back(s);
  streams_.clear();
  for (auto& s : all) {
    int64_t id = -1;
    int rv = NGTCP2_ERR_INVALID_STATE;
    if (s->local && s->base == 0 && !s->closed) {
      rv = ngtcp2_is_bidi_stream(s->id) ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    }
    if (rv != 0) {
      const Error err = Error::Format("quic: stream {} lost when the server refused 0-RTT data", s->id);
      if (!s->read_err) s->read_err = err;
      if (!s->write_err) s->write_err = err;
      s->closed = true;
      if (s->wake_read) s->wake_read->cancel();
      if (s->wake_write) s->wake_write->cancel();
      continue;
    }
    s->id = id;
    s->sent = 0;
    s->fin_sent = false;
    s->blocked = false;
    streams_[id] = s;
    ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  }
  last_stream_ = -1;
  Kick();
}

int Server::AntiReplay::Add(void* self, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto& ar = *static_cast<AntiReplay*>(self);
  const time_t now = std::time(nullptr);
  if (++ar.adds % 256 == 0 || ar.seen.size() >= kReplayEntries) {
    std::erase_if(ar.seen, [now](const auto& e) { return e.second <= now; });
  }
  // A table full of live entries refuses the early data rather than forget one.
  if (ar.seen.size() >= kReplayEntries) return GNUTLS_E_DB_ENTRY_EXISTS;
  auto [it, fresh] = ar.seen.try_emplace(std::string(reinterpret_cast<const char*>(key->data), key->size), expires);
  if (!fresh) {
    if (it->second > now) return GNUTLS_E_DB_ENTRY_EXISTS;
    it->second = expires;
  }
  return 0;
}

}  // namespace ferrox::transport::quic
