/*
 * Runs QUIC connections, client and server, over a datagram connection, with ngtcp2 as the
 * protocol engine and GnuTLS for TLS 1.3. Received datagrams go from a read loop into Receive and
 * on to ngtcp2, whose callbacks update stream states and queues and cancel the timers that waiting
 * coroutines sleep on. Outgoing data takes the other way: queued work and a Kick wake WriteLoop,
 * and Flush turns it into packets. Strands take the place of locks, and connections accepted by a
 * server share its strand. InitClient or InitServer has to succeed before the loops start;
 * Terminate ends a connection and wakes everyone waiting on it.
 */
#include "transport/quic/endpoint.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/runtime/runtime.hpp"
#include "transport/quic/congestion/ngtcp2_host.hpp"
#include "transport/quic/stream.hpp"
#include "transport/quic/stream_state.hpp"

namespace ferrox::transport::quic {

using common::net::Addr;
using common::net::ConnPtr;
using common::net::PacketConnPtr;

namespace {

// A short header does not carry the length of its destination ID, so Dispatch tells the decoder
// this one. The IDs issued here must have this length, or packets sent to them would not be found
// in by_cid_.
constexpr size_t kCidLen = 18;
// The room given to each packet under construction. The send buffer holds 40 of these, 60,000
// bytes, which stays below the 64 KiB a single segmented write can take.
constexpr size_t kMaxPacket = 1500;
// Packets built in one flush go out in runs of up to this many, one write each where the datagram
// connection can (the kernel's segmentation takes at most 64 and about 64 KiB).
constexpr size_t kRunPackets = 40;
// Bounds the received and the outgoing datagram queue of a connection. When a queue is full the
// new datagram is dropped and the older ones stay.
constexpr size_t kDatagramQueue = 1024;
// The size of a stream data chunk, and how many emptied ones a connection keeps.
constexpr size_t kChunk = 16 * 1024;
// At 16 KiB a chunk, this keeps at most 1 MiB of emptied chunks per connection.
constexpr size_t kSpareChunks = 64;
// QUIC works with TLS 1.3 and forbids its middlebox compatibility mode, hence the first switches.
// Each list is emptied before entries are added back, so the order within the string matters.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

// The stateless-reset secret of this process.
const std::array<uint8_t, 32>& ResetSecret() {
  // A function-local static is filled once, on first use, even with several threads. Sharing one
  // secret lets a reset token be derived again from the connection ID alone; a new process draws a
  // new secret, so its tokens differ.
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s{};
    gnutls_rnd(GNUTLS_RND_RANDOM, s.data(), s.size());
    return s;
  }();
  return secret;
}

// Owns the bytes an ngtcp2_path points at. It must stay in scope for as long as a path built from
// it is in use.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// The asio endpoint lays out the address for its family, so its bytes and size can be copied as
// they are. An address that is not an IP endpoint gives an error.
Result<SockAddr> ToSockAddr(const Addr& a) {
  const auto* ip = a.IP();
  if (!ip) return Error::Format("quic: {} is no IP endpoint", a.String());
  asio::ip::udp::endpoint ep(ip->addr.ToAsio(), ip->port);
  SockAddr s;
  std::memcpy(&s.ss, ep.data(), ep.size());
  s.len = static_cast<socklen_t>(ep.size());
  return s;
}

// The length check keeps the copy within the endpoint's storage. An empty or oversized address
// comes back as an empty Addr, which callers detect through IP().
Addr FromSockAddr(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  if (a.addrlen == 0 || a.addrlen > ep.capacity()) return {};
  std::memcpy(ep.data(), a.addr, a.addrlen);
  ep.resize(a.addrlen);
  return Addr::Udp(common::net::AddrPort{common::net::IPAddr::FromAsio(ep.address()), ep.port()});
}

// Lengths are compared first, so memcmp reads within both. The whole structure counts: the same
// host on another port is a different address.
bool SameSockAddr(const ngtcp2_addr& a, const ngtcp2_addr& b) {
  return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

// Leaves out the port, so clients on different ports of one host share a single half-open count in
// Dispatch.
std::string IpKey(const Addr& a) {
  const auto* ip = a.IP();
  return ip ? ip->addr.String() : a.String();
}

// Hands `f` each datagram of a run read in one go, while it answers true. An empty datagram is
// passed on as one (the receivers drop it).
template <typename F>
void ForEachSegment(std::span<const std::byte> run, size_t segment, F&& f) {
  // No segment size, or one at least as long as the run, means that the read brought a single
  // datagram.
  if (segment == 0 || segment >= run.size()) {
    f(run);
    return;
  }
  // A run of 3000 bytes with a segment of 1200 is handed over as 1200, 1200 and 600. When `f`
  // answers false, the rest of the run is dropped.
  for (size_t at = 0; at < run.size(); at += segment) {
    if (!f(run.subspan(at, std::min(segment, run.size() - at)))) return;
  }
}

// IDs are binary and may hold zero bytes, so the string is built from an explicit length.
std::string CidKey(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

Error NgError(std::string_view what, int code) {
  return Error::Format("quic: {}: {}", what, ngtcp2_strerror(code));
}

Error Gnutls(std::string_view what, int code) { return Error::Format("quic: {}: {}", what, gnutls_strerror(code)); }

}  // namespace

// `ref` must stay the first member: ngtcp2's crypto helpers pass back a pointer to it, and GetConn
// casts that pointer to the whole ConnRef.
struct Connection::ConnRef {
  ngtcp2_crypto_conn_ref ref;
  Connection* self;
};


// The functions ngtcp2 and GnuTLS call back while Receive, Flush or the expiry handler is inside
// one of their calls. They change state and cancel timers; a cancelled wait completes through the
// executor later, so no waiting coroutine runs in the middle of an ngtcp2 call. A stream ID
// missing from streams_ is ignored, and a nonzero result makes the ngtcp2 call in progress fail.
struct Callbacks {
  static Connection& C(void* user_data) { return *static_cast<Connection*>(user_data); }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return reinterpret_cast<Connection::ConnRef*>(ref)->self->conn_;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

  // Makes a further ID the peer may address us by, with a reset token derived from it. With an
  // owner set, the ID is registered there at once so packets sent to it are routed here; a server
  // connection still being built has no owner yet, and Dispatch registers what has gathered in
  // cids_.
  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
    cid->datalen = cidlen;
    const auto& secret = ResetSecret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    auto& c = C(user_data);
    c.cids_.push_back(CidKey(cid->data, cid->datalen));
    if (c.owner_) c.owner_->by_cid_[c.cids_.back()] = c.shared_from_this();
    return 0;
  }

  // Drops the ID from both places. An entry left in by_cid_ would go on routing packets to a
  // retired ID and hold a reference to the connection.
  static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    auto& c = C(user_data);
    const auto key = CidKey(cid->data, cid->datalen);
    std::erase(c.cids_, key);
    if (c.owner_) c.owner_->by_cid_.erase(key);
    return 0;
  }

  // The flag is set before the waiters are woken, since they test it again when they run. On a
  // server, Established also moves the connection from the half-open count to the accept queue.
  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    auto& c = C(user_data);
    c.handshake_done_ = true;
    c.wake_handshake_.cancel();
    if (c.owner_) c.owner_->Established(c.shared_from_this());
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
    C(user_data).confirmed_ = true;
    return 0;
  }

  // Called for streams the peer opens. The queue shares ownership of the state, so a stream that
  // ends before anyone accepts it is still handed out, with the data it received.
  static int StreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
    auto& c = C(user_data);
    auto s = c.AddStream(stream_id, false);
    c.accept_queue_.push_back(s);
    c.wake_accept_.cancel();
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                            size_t datalen, void* user_data, void*) {
    auto& c = C(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    const auto* b = reinterpret_cast<const std::byte*>(data);
    // Straight into a parked reader's buffer while nothing is queued before it.
    if (datalen > 0 && s.in.empty() && s.lent_filled < s.lent.size()) {
      // Bytes may go straight to the reader only while `in` is empty, or they would overtake
      // queued ones. With 4096 bytes lent and 1000 filled, a frame of 5000 puts 3096 here and
      // leaves 1904 for the chunks.
      const size_t take = std::min(datalen, s.lent.size() - s.lent_filled);
      std::memcpy(s.lent.data() + s.lent_filled, b, take);
      s.lent_filled += take;
      b += take;
      datalen -= take;
    }
    // The rest fills chunks rather than each packet taking an allocation of its own.
    while (datalen > 0) {
      // A chunk counts as full when its size reaches its capacity. The copy below is limited to
      // the free room, so the insert does not reallocate.
      if (s.in.empty() || s.in.back().size() == s.in.back().capacity()) s.in.push_back(c.TakeChunk());
      auto& back = s.in.back();
      const size_t take = std::min(datalen, back.capacity() - back.size());
      back.insert(back.end(), b, b + take);
      b += take;
      datalen -= take;
    }
    // A FIN may arrive without data, so the reader below is woken even when no bytes were added.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_in = true;
    // The reader runs once after this batch of packets, not once per packet.
    if (s.reading) {
      // Clearing the flag first makes the remaining packets of the batch skip the cancel.
      s.reading = false;
      s.wake_read->cancel();
    }
    return 0;
  }

  // Releases acknowledged bytes. ngtcp2 keeps pointers into the chunks of `out` for
  // retransmission, so these bytes must neither move nor be freed before this call. `base` is the
  // stream offset of the first unacknowledged byte; `buffered` and `sent` both count from there
  // and have to shrink together with it.
  static int AckedStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                             void*) {
    auto& c = C(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    const uint64_t end = offset + datalen;
    // An acknowledgement that does not move `base`, such as one for a bare FIN, frees nothing.
    if (end <= s.base) return 0;
    uint64_t n = end - s.base;
    s.base = end;
    s.buffered -= n;
    s.sent -= std::min(s.sent, n);
    // Suppose 20,000 bytes are acknowledged and the front chunk holds 16,384 with nothing skipped.
    // That chunk goes back to the spares, and the remaining 3,616 become out_front_skip in the
    // next one. A partly acknowledged chunk stays, because its tail is still needed.
    while (n > 0 && !s.out.empty()) {
      const size_t left = s.out.front().size() - s.out_front_skip;
      if (n >= left) {
        n -= left;
        c.GiveBack(std::move(s.out.front()));
        s.out.pop_front();
        s.out_front_skip = 0;
      } else {
        s.out_front_skip += n;
        n = 0;
      }
    }
    if (s.writing) {
      s.writing = false;
      s.wake_write->cancel();
    }
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
                         void* user_data, void*) {
    auto& c = C(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto s = it->second;
    // ngtcp2 leaves the peer's stream limit where it was: each stream of the peer's that ends makes
    // room for another, or a peer that opens many short streams stalls once it has used them up.
    if (!s->local) {
      if (ngtcp2_is_bidi_stream(stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      } else {
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      }
    }
    s->closed = true;
    // After a FIN the reader gets a normal end of stream, so no error is set. An error recorded
    // earlier, by a reset for instance, is kept as the more precise one.
    if (!s->fin_in && !s->read_err) {
      s->read_err = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                        ? Error::Format("quic: stream {} reset by peer (code {})", stream_id, app_error_code)
                        : Error::Closed();
    }
    if (!s->write_err) s->write_err = Error::Closed();
    if (s->wake_read) s->wake_read->cancel();
    if (s->wake_write) s->wake_write->cancel();
    // Coroutines that hold the state through a shared pointer can still read what it has queued.
    // Waiters in OpenStream are woken to try again, and wait once more if the peer's limit still
    // stops them.
    c.streams_.erase(it);
    c.wake_open_.cancel();
    return 0;
  }

  // Ends the reading side alone. Writing goes on, and the stream stays in streams_ until
  // StreamClose.
  static int StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data,
                         void*) {
    auto& c = C(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.read_err = Error::Format("quic: stream {} reset by peer (code {})", stream_id, app_error_code);
    if (s.wake_read) s.wake_read->cancel();
    return 0;
  }

  // ngtcp2 calls this when WE stop reading a stream early; a STOP_SENDING from the peer shows up as
  // the stream's write side being shut (see Flush).
  static int StopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

  // Serves both kinds of stream with one timer. A waiter for the kind whose limit did not move
  // finds itself blocked again and goes back to waiting.
  static int ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user_data) {
    C(user_data).wake_open_.cancel();
    return 0;
  }

  // Undoes the `blocked` mark Flush sets when flow control stops a stream. The Kick is needed as
  // well, since the writer may be parked with this stream's data still queued.
  static int ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
    auto& c = C(user_data);
    auto it = c.streams_.find(stream_id);
    if (it != c.streams_.end()) it->second->blocked = false;
    c.Kick();
    return 0;
  }

  static int RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
    auto& c = C(user_data);
    if (c.dgram_in_.size() >= kDatagramQueue) return 0;  // a slow reader loses datagrams, as UDP would
    const auto* b = reinterpret_cast<const std::byte*>(data);
    // The bytes belong to ngtcp2 and last for this call, so the queue takes a copy.
    c.dgram_in_.emplace_back(b, b + datalen);
    c.wake_dgram_.cancel();
    return 0;
  }

  // The two roles differ in how the first keys are made and in Retry, which a client alone
  // receives. The cryptographic work goes to ngtcp2's GnuTLS helpers and the rest to the functions
  // above; callbacks not set here stay null.
  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = NewCid;
    cb.remove_connection_id = RemoveCid;
    cb.handshake_completed = HandshakeCompleted;
    cb.handshake_confirmed = HandshakeConfirmed;
    cb.stream_open = StreamOpen;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = AckedStreamData;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    cb.stream_stop_sending = StopSending;
    cb.extend_max_local_streams_bidi = ExtendMaxStreams;
    cb.extend_max_local_streams_uni = ExtendMaxStreams;
    cb.extend_max_stream_data = ExtendMaxStreamData;
    cb.recv_datagram = RecvDatagram;
    return cb;
  }

  // Hands the peer's chain to the caller's verifier.
  static int Verify(gnutls_session_t session) {
    // InitCommon stored this pointer in the session. The spans built below refer to GnuTLS's own
    // certificate memory, so they hold for the verifier's call and no longer. A nonzero result
    // aborts the handshake, and the reason goes into close_error_ first, so Receive reports it
    // instead of ngtcp2's general crypto error.
    auto* ref = static_cast<Connection::ConnRef*>(gnutls_session_get_ptr(session));
    auto& c = *ref->self;
    unsigned int n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) {
      c.close_error_ = Error::New("quic: the server sent no certificate");
      return -1;
    }
    std::vector<std::span<const std::byte>> chain;
    for (unsigned i = 0; i < n; ++i) {
      chain.emplace_back(reinterpret_cast<const std::byte*>(certs[i].data), certs[i].size);
    }
    if (Error err = c.verify_(chain, c.server_name_)) {
      c.close_error_ = err;
      return -1;
    }
    return 0;
  }
};

// ---------------------------------------------------------------------------------------------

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
  // The reference leads back to this object by raw pointer. The heap-allocated ConnRef gives
  // GnuTLS an address that stays fixed as long as the connection lives.
  ref_->ref.get_conn = Callbacks::GetConn;
  ref_->ref.user_data = this;
  ref_->self = this;
}

// The ngtcp2 connection goes before the TLS session it uses, and the session before its
// credentials. The null checks cover an initialisation that stopped halfway. A server's
// credentials belong to Server and are not freed here.
Connection::~Connection() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
  if (client_cred_) gnutls_certificate_free_credentials(client_cred_);
}

// ngtcp2 requires timestamps that do not run backwards. last_ts_ starts at the initial_ts given to
// ngtcp2 and holds the highest value so far, so a lower clock reading returns the previous one.
uint64_t Connection::Now() {
  last_ts_ = std::max(last_ts_, static_cast<uint64_t>(GetClock().Monotonic().count()));
  return last_ts_;
}

congestion::Sender* Connection::Sender() { return sender_ ? &sender_->Get() : nullptr; }

// The TLS setup both roles share; session_ must exist already. With protocols configured, ALPN is
// mandatory and a peer without a common one fails the handshake; an empty list leaves ALPN out.
Result<void> Connection::InitCommon(const Options& o) {
  datagrams_ = o.datagrams;
  stream_window_ = o.stream_window;
  int rv = gnutls_priority_set_direct(session_, kPriority, nullptr);
  if (rv != 0) return Gnutls("priority", rv);
  gnutls_session_set_ptr(session_, ref_.get());
  std::vector<gnutls_datum_t> protos;
  for (const auto& a : o.alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  }
  if (!protos.empty()) {
    rv = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return Gnutls("alpn", rv);
  }
  return {};
}

namespace {

// The windows are starting sizes that ngtcp2 may tune upward to twice the value: a stream window
// of 1 MiB can grow to 2 MiB. Durations are passed on as bare counts, so Duration has to tick in
// nanoseconds, the unit ngtcp2 reads.
void FillSettings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const Options& o) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = static_cast<uint64_t>(GetClock().Monotonic().count());
  settings.handshake_timeout = static_cast<uint64_t>(o.handshake_timeout.count());
  settings.max_window = o.connection_window * 2;
  settings.max_stream_window = o.stream_window * 2;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.stream_window;
  params.initial_max_stream_data_bidi_remote = o.stream_window;
  params.initial_max_stream_data_uni = o.stream_window;
  params.initial_max_data = o.connection_window;
  params.initial_max_streams_bidi = o.max_streams;
  params.initial_max_streams_uni = o.max_streams;
  params.max_idle_timeout = static_cast<uint64_t>(o.idle_timeout.count());
  // Left at its default of zero, this parameter tells the peer that we accept no datagrams.
  if (o.datagrams) params.max_datagram_frame_size = o.max_datagram_frame_size;
}

}  // namespace

// Builds credentials, TLS session and ngtcp2 connection in the order they depend on each other. An
// error returns at once, and the destructor frees whatever had been made.
Result<void> Connection::InitClient(const ClientOptions& o) {
  // Going without a verifier has to be asked for through `insecure`. This also keeps an empty
  // verify_ from being called, since the verify function is installed when `insecure` is off.
  if (!o.verify && !o.insecure) return Error::New("quic: no certificate verifier");
  verify_ = o.verify;
  server_name_ = o.server_name;
  int rv = gnutls_certificate_allocate_credentials(&client_cred_);
  if (rv != 0) return Gnutls("credentials", rv);
  if (!o.cert_chain_pem.empty()) {
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(o.cert_chain_pem.data())),
                        static_cast<unsigned>(o.cert_chain_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(o.key_pem.data())),
                       static_cast<unsigned>(o.key_pem.size())};
    rv = gnutls_certificate_set_x509_key_mem(client_cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Gnutls("client certificate", rv);
  }
  // QUIC has no EndOfEarlyData message, so GnuTLS is told to leave it out of the handshake.
  rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Gnutls("init", rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) return Error::New("quic: tls setup failed");
  TRY_VOID(InitCommon(o));
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, client_cred_);
  if (rv != 0) return Gnutls("credentials", rv);
  // Server name indication carries DNS names, not address literals, so an IP address is not sent.
  if (!o.server_name.empty() && !common::net::IPAddr::Parse(o.server_name).has_value()) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, o.server_name.data(), o.server_name.size());
  }
  if (!o.insecure) gnutls_session_set_verify_function(session_, Callbacks::Verify);

  // The client invents both IDs: the server's first destination ID, which the server later
  // replaces with its own choice, and the ID the server will use to reach us.
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, kCidLen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, kCidLen);
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(remote_);
  if (!la) return la.error();
  if (!ra) return ra.error();
  // The path merely points into `la` and `ra`, so both must outlive the call that receives it.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&la->ss), la->len},
                   {reinterpret_cast<sockaddr*>(&ra->ss), ra->len},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, o);
  last_ts_ = settings.initial_ts;
  // Without a factory, or when it returns null, ngtcp2's own congestion control stays in charge.
  // Install has to come before the connection is created, because it changes the settings read at
  // that moment.
  if (o.sender) {
    if (auto s = o.sender(static_cast<uint16_t>(settings.max_tx_udp_payload_size))) {
      sender_ = std::make_unique<congestion::SenderHost>(std::move(s), settings.max_tx_udp_payload_size);
      sender_->Install(settings);
    }
  }
  const ngtcp2_callbacks cb = Callbacks::Make(false);
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                              this);
  if (rv != 0) return NgError("client", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (o.keep_alive > Duration::zero()) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(
                                                  std::chrono::duration_cast<std::chrono::nanoseconds>(o.keep_alive).count()));
  }
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

// `hdp` must point to the ngtcp2_pkt_hd that ngtcp2_accept filled from the client's Initial.
// `scid_bytes` becomes our first ID and has to fit an ngtcp2_cid, at most 20 bytes; Dispatch
// passes 18. `cred` is borrowed from the server and not freed by the connection.
Result<void> Connection::InitServer(const ServerOptions& o, const void* hdp, gnutls_certificate_credentials_st* cred,
                                    std::span<const uint8_t> scid_bytes) {
  const auto& hd = *static_cast<const ngtcp2_pkt_hd*>(hdp);
  int rv = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return Gnutls("init", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return Error::New("quic: tls setup failed");
  TRY_VOID(InitCommon(o));
  rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred);
  if (rv != 0) return Gnutls("credentials", rv);

  ngtcp2_cid scid;
  scid.datalen = scid_bytes.size();
  std::memcpy(scid.data, scid_bytes.data(), scid_bytes.size());
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(remote_);
  if (!la) return la.error();
  if (!ra) return ra.error();
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&la->ss), la->len},
                   {reinterpret_cast<sockaddr*>(&ra->ss), ra->len},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  FillSettings(settings, params, o);
  last_ts_ = settings.initial_ts;
  settings.token = hd.token;
  settings.tokenlen = hd.tokenlen;
  // The client compares this with the destination ID it first chose and gives up the handshake if
  // the two differ, so it must be the ID from the Initial, not our new one.
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  params.stateless_reset_token_present = 1;
  const auto& secret = ResetSecret();
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(), &scid);
  if (o.sender) {
    if (auto s = o.sender(static_cast<uint16_t>(settings.max_tx_udp_payload_size))) {
      sender_ = std::make_unique<congestion::SenderHost>(std::move(s), settings.max_tx_udp_payload_size);
      sender_->Install(settings);
    }
  }
  const ngtcp2_callbacks cb = Callbacks::Make(true);
  // The roles swap here: the client's source ID becomes our destination ID, and `scid` is the one
  // we answer from.
  rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return NgError("server", rv);
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  cids_.push_back(CidKey(scid.data, scid.datalen));
  return {};
}

// Creates the shared state for a stream opened by either side. ngtcp2 gets a raw pointer, while
// ownership stays with streams_ and any Stream built on the state. Both timers sit at a far
// expiry, so a wait on them ends by cancellation.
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

// Feeds one datagram to ngtcp2, which runs the callbacks above before it returns. True means the
// connection can take the next datagram of the run; false means it is closed and the rest can be
// dropped.
bool Connection::Receive(std::span<const std::byte> pkt, const Addr& from) {
  if (closed_) return false;
  auto la = ToSockAddr(local_);
  auto ra = ToSockAddr(from);
  if (!la || !ra) return true;
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&la->ss), la->len},
                   {reinterpret_cast<sockaddr*>(&ra->ss), ra->len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, reinterpret_cast<const uint8_t*>(pkt.data()), pkt.size(),
                                      Now());
  if (rv != 0) {
    // One unusable packet does not harm the connection. read_any_ stays unset, which is how
    // Dispatch recognises a first packet that led nowhere.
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
    // An error left by Verify says more than ngtcp2's code, so it takes precedence.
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
      // The send finishes after this function has returned, so the packet is copied out of the
      // stack buffer. The coroutine takes its values as parameters because those live in its
      // frame, whereas captures would die with the temporary lambda.
      auto pc = pc_;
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
  // Even a packet without stream data may call for an acknowledgement or open the congestion
  // window, so the writer gets a turn after each one accepted.
  read_any_ = true;
  Kick();
  return true;
}

// Adopts the peer address of ngtcp2's current path. An address that cannot be converted leaves
// remote_ as it was.
void Connection::FollowPath() {
  if (Addr a = FromSockAddr(ngtcp2_conn_get_path(conn_)->remote); a.IP() && !(a == remote_)) remote_ = std::move(a);
}

// Asks the writer for another round. If it is busy in Flush, kicked_ makes WriteLoop go round
// again instead of parking; if it is parked, the cancel wakes it. Clearing writer_parked_ here
// means a burst of kicks cancels the timer once.
void Connection::Kick() {
  kicked_ = true;
  if (writer_parked_) {
    writer_parked_ = false;
    wake_write_.cancel();
  }
}

// Gives an empty vector with its room already reserved, reusing the chunk returned last when there
// is one. RecvStreamData relies on that capacity.
std::vector<std::byte> Connection::TakeChunk() {
  std::vector<std::byte> chunk;
  if (!spare_chunks_.empty()) {
    chunk = std::move(spare_chunks_.back());
    spare_chunks_.pop_back();
  } else {
    chunk.reserve(kChunk);
  }
  return chunk;
}

// A vector of any other capacity is left for its owner to free, which keeps the spares uniform.
// clear() keeps the allocation, and that is the point of the pool.
void Connection::GiveBack(std::vector<std::byte>&& chunk) {
  if (spare_chunks_.size() >= kSpareChunks || chunk.capacity() != kChunk) return;
  chunk.clear();
  spare_chunks_.push_back(std::move(chunk));
}

void Connection::ArmTimer() {
  if (closed_) return;
  // A wake-up already armed for no later stays: re-arming after every flush costs timer work per
  // packet, and a wake-up that comes early only makes the loop look again.
  const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  // With a wake-up set for 500 and ngtcp2 due at 800, the earlier one stays. At 500 nothing is
  // due, but the handler resets wake_at_ and kicks the writer, which comes back here and arms 800.
  // UINT64_MAX stands for no wake-up on both sides, so two of them arm nothing.
  if (wake_at_ <= expiry) return;
  ArmWake(expiry);
}

// The handler holds a weak pointer: the timer is a member of the connection, and a strong one
// would let the connection keep itself alive.
void Connection::ArmWake(uint64_t at) {
  wake_at_ = at;
  std::weak_ptr<Connection> weak = weak_from_this();
  expiry_.Arm(Duration(static_cast<int64_t>(at)), [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // Reset before the Kick, or ArmTimer would take the wake-up that has just fired for one still
    // pending and arm no other.
    self->wake_at_ = UINT64_MAX;
    // The wake-up may be the pacer's, or ngtcp2's expiry may have moved later since it was armed.
    if (ngtcp2_conn_get_expiry(self->conn_) <= self->Now()) {
      // Runs whatever ngtcp2 has due, such as loss detection or the idle timeout. Probes and
      // retransmissions it decides on are written by the Flush that the Kick below brings about.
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

// Alternates between flushing and parking until the connection closes; `self` keeps the object
// alive meanwhile. kicked_ is cleared before Flush, so a kick that arrives while Flush awaits a
// send is still seen afterwards. No suspension lies between testing kicked_ and starting the wait,
// so none is lost there either. ArmTimer follows Flush because sending changes ngtcp2's expiry.
Task<void> Connection::WriteLoop() {
  auto self = shared_from_this();
  while (!closed_) {
    kicked_ = false;
    co_await Flush();
    if (closed_) break;
    ArmTimer();
    if (!kicked_) {
      wake_write_.expires_at(asio::steady_timer::time_point::max());
      writer_parked_ = true;
      co_await wake_write_.async_wait(asio::as_tuple(asio::use_awaitable));
      writer_parked_ = false;
    }
  }
  expiry_.Cancel();
}

// Writes until ngtcp2 returns 0, meaning it has nothing more or may not send now. Queued datagrams
// go first, then the ready streams; with neither left, calls with stream ID -1 collect
// acknowledgements, handshake data and probes. WriteLoop is the one caller, so send_buf_ has a
// single user across the awaits.
Task<void> Connection::Flush() {
  // Packets are built end to end in the buffer and leave as runs of equal size to one address (the
  // last of a run may be shorter), so the datagram connection can send a run in one write. A
  // packet ngtcp2 is still building (after NGTCP2_ERR_WRITE_MORE) points into the buffer: the
  // pacer is asked only between packets, so no flush ends with one half built.
  if (send_buf_.empty()) send_buf_.resize(kRunPackets * kMaxPacket);
  size_t run = 0;       // bytes of the run built so far
  size_t segment = 0;   // the size of its packets
  Addr run_to;
  bool building = false;  // ngtcp2 has a packet in progress
  auto send_run = [this, &run, &segment, &run_to]() -> Task<void> {
    if (run == 0) co_return;
    // The length is taken and zeroed in one step, so building starts again at the head of the
    // buffer and a second call with nothing new sends nothing.
    const size_t n = std::exchange(run, 0);
    auto [sent, err] = co_await pc_->WriteSegments(
        std::span<const std::byte>(reinterpret_cast<std::byte*>(send_buf_.data()), n), segment, run_to);
    (void)sent;
    (void)err;  // a lost packet is the transport's to recover
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Streams with something to send this round (ids, so a stream closed meanwhile is skipped).
  std::vector<int64_t> ready;
  // The binary search below needs `ready` sorted, so streams_ has to iterate in ascending ID
  // order. With 0, 4 and 8 ready and 4 served last, the round becomes 8, 0, 4. A stream with no
  // data left but an unsent FIN counts as ready too.
  for (auto& [id, s] : streams_) {
    if (!s->blocked && (s->buffered > s->sent || (s->fin_out && !s->fin_sent))) ready.push_back(id);
  }
  // Round robin: start after the stream served last, so one busy stream cannot starve the others
  // (a short command stream waiting behind a bulk transfer).
  std::rotate(ready.begin(), std::upper_bound(ready.begin(), ready.end(), last_stream_), ready.end());
  size_t next = 0;
  for (;;) {
    // The sends inside this loop suspend, and the connection may have been terminated meanwhile.
    if (closed_) co_return;
    const uint64_t now = Now();
    // There is room for a full packet here because a run leaves as soon as less than that remains:
    // at 58,800 bytes, another 1,500 would pass 60,000.
    const std::span<uint8_t> buf(send_buf_.data() + run, kMaxPacket);
    // Pacing applies when there is application data to send. Acknowledgements and handshake
    // packets skip this test.
    if (sender_ && !building && (next < ready.size() || !dgram_out_.empty())) {
      auto& snd = sender_->Get();
      if (!snd.HasPacingBudget(static_cast<int64_t>(now))) {
        const int64_t when = snd.TimeUntilSend(sender_->BytesInFlight());
        if (when > 0) {
          // The pacer's wake-up shares the expiry timer: whichever comes first wakes the loop,
          // which waits for it (going round at once would spin until the budget refills).
          if (static_cast<uint64_t>(when) < ngtcp2_conn_get_expiry(conn_)) {
            // An earlier wake-up already armed is left in place, since it kicks the writer and so
            // leads back to this test. Packets built so far leave before the return.
            if (static_cast<uint64_t>(when) < wake_at_) ArmWake(static_cast<uint64_t>(when));
            co_await send_run();
            co_return;
          }
        }
      }
    }
    ngtcp2_ssize nwrite = 0;
    if (!dgram_out_.empty()) {
      auto& d = dgram_out_.front();
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), buf.size(), &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
      // The datagram was copied into the packet, which still has room. `run` has not moved, so the
      // next call gets the same buffer, as ngtcp2 requires for an unfinished packet.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.pop_front();
        building = true;
        continue;
      }
      if (nwrite < 0) {
        // ngtcp2 refuses this datagram itself, so it is discarded; kept at the front, it would
        // hold up everything behind it.
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
          dgram_out_.pop_front();
          continue;
        }
        Terminate(NgError("write", static_cast<int>(nwrite)));
        co_return;
      }
      // A packet can come out without the datagram, filled with other frames. The datagram then
      // stays at the front for the next one.
      if (accepted) dgram_out_.pop_front();
    } else {
      StreamState* s = nullptr;
      // The conditions are tested again because a stream may have closed, drained or become
      // blocked since `ready` was built. `next` moves on when a stream has no more to give, so
      // each is served until then.
      while (next < ready.size()) {
        auto it = streams_.find(ready[next]);
        if (it != streams_.end() && !it->second->blocked &&
            (it->second->buffered > it->second->sent || (it->second->fin_out && !it->second->fin_sent))) {
          s = it->second.get();
          break;
        }
        ++next;
      }
      std::array<ngtcp2_vec, 16> vecs;
      size_t nvec = 0;
      int64_t sid = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        sid = s->id;
        // The unsent bytes start `sent` bytes into the unacknowledged ones.
        uint64_t skip = s->sent + s->out_front_skip;
        // With 20,000 bytes sent and 1,000 skipped in the front chunk, `skip` is 21,000. It passes
        // the first chunk of 16,384 and leaves 4,616, so the first vector covers the last 11,768
        // bytes of the second chunk.
        for (auto& chunk : s->out) {
          if (nvec == vecs.size()) break;
          if (skip >= chunk.size()) {
            skip -= chunk.size();
            continue;
          }
          vecs[nvec++] = {reinterpret_cast<uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
          skip = 0;
        }
        uint64_t offered = 0;
        for (size_t i = 0; i < nvec; ++i) offered += vecs[i].len;
        // The FIN is offered only if the vectors reach the end of the stream. When 16 chunks do
        // not cover everything, setting it would end the stream too early.
        if (s->fin_out && s->sent + offered == s->buffered) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize pdatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &pdatalen, flags, sid,
                                         vecs.data(), nvec, now);
      // A value of -1 means the stream contributed nothing. Zero is a valid result, as for a bare
      // FIN, so it has to pass this test.
      if (s && pdatalen >= 0) {
        last_stream_ = s->id;
        s->sent += static_cast<uint64_t>(pdatalen);
        // ngtcp2 puts the FIN on the wire together with the last offered byte, so a partial write
        // leaves it to be sent later.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->buffered) s->fin_sent = true;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          building = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // ExtendMaxStreamData clears the mark when the peer grants more. Until then the stream
          // is left out, and an unfinished packet can be filled from the next one.
          if (s) s->blocked = true;
          ++next;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          // Counting everything as sent keeps the stream from being picked again, since nothing
          // more can go out on it.
          if (s) s->fin_sent = true, s->sent = s->buffered;
          if (s && !s->write_err) {
            // The peer asked us to stop sending (ngtcp2 reset the stream's write side).
            s->write_err = Error::Format("quic: stream {} stopped by peer", s->id);
            if (s->wake_write) s->wake_write->cancel();
          }
          ++next;
          continue;
        }
        Terminate(NgError("write", static_cast<int>(nwrite)));
        co_return;
      }
    }
    building = false;
    if (nwrite == 0) break;
    // Path probes (a challenge to a new address, or to the one left) go where ngtcp2 addressed them.
    Addr to = remote_;
    if (!SameSockAddr(ps.path.remote, ngtcp2_conn_get_path(conn_)->remote)) {
      if (Addr probe = FromSockAddr(ps.path.remote); probe.IP()) to = std::move(probe);
    }
    const auto len = static_cast<size_t>(nwrite);
    // With a run of one 1200-byte packet, a packet of 1350 cannot join, as the receiver of the run
    // splits it at a fixed size. The run leaves and the new packet moves from offset 1200 to 0;
    // the two ranges overlap, hence memmove. The offset is saved first because send_run resets it.
    if (run > 0 && (len > segment || !(to == run_to))) {
      // It cannot join the run: the run leaves, the packet starts the next one.
      const size_t at = run;
      co_await send_run();
      std::memmove(send_buf_.data(), send_buf_.data() + at, len);
    }
    if (run == 0) {
      segment = len;
      run_to = std::move(to);
    }
    run += len;
    // A shorter packet ends its run; so does a full buffer.
    if (len < segment || run + kMaxPacket > send_buf_.size()) co_await send_run();
  }
  co_await send_run();
  // ngtcp2 bases the pacing of the next packets on this time, so it is told once the whole burst
  // has been written.
  ngtcp2_conn_update_pkt_tx_time(conn_, Now());
}

// Ends the connection once; later calls return at the top, and the first error stays. closed_ and
// the stream errors are set before the cancels, so whoever wakes finds them. Forget may release
// the server's references, so the caller must hold its own. A server's datagram connection is
// shared with other connections, so a client alone closes it here.
void Connection::Terminate(Error err) {
  if (closed_) return;
  closed_ = true;
  if (!close_error_) close_error_ = std::move(err);
  for (auto& [id, s] : streams_) {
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
  if (!server_) pc_->Close();
}

// May be called from any thread: the work runs at once if already on the strand and is queued
// otherwise. The reason is copied because the caller's text may be gone by then. A repeated close
// does nothing.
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
    if (n > 0) {
      auto data = std::make_shared<std::vector<std::byte>>(reinterpret_cast<std::byte*>(buf.data()),
                                                           reinterpret_cast<std::byte*>(buf.data()) + n);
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

// Sleeps until another party cancels `t` or the deadline passes. A return without error is no
// proof that the awaited condition holds, so callers test it again in a loop. A deadline already
// passed returns without waiting.
Task<Error> Connection::WaitOn(asio::steady_timer& t, Deadline deadline) {
  std::optional<ClockTimer> dl;
  if (deadline.IsSet()) {
    if (deadline.Passed()) co_return Error::Timeout();
    dl.emplace(strand_);
    dl->Arm(deadline.Instant(), [&t] { t.cancel(); });
  }
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  // The deadline wakes the sleeper by cancelling the same timer, so the clock decides which of the
  // two it was. A wake-up that coincides with the deadline counts as a timeout.
  if (deadline.IsSet() && deadline.Passed()) co_return Error::Timeout();
  co_return Error{};
}

// Opens a stream at once while the peer's limit allows it. Otherwise it waits until a stream
// closes or the limit rises, then asks ngtcp2 again; other failures go back to the caller.
Task<Result<ConnPtr>> Connection::OpenStream(bool unidirectional) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self, unidirectional]() -> Task<Result<ConnPtr>> {
        for (;;) {
          if (self->closed_) co_return self->close_error_;
          int64_t id = -1;
          const int rv = unidirectional ? ngtcp2_conn_open_uni_stream(self->conn_, &id, nullptr)
                                        : ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
          if (rv == 0) {
            auto s = self->AddStream(id, true);
            co_return ConnPtr(std::make_shared<Stream>(self, s));
          }
          if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return NgError("open stream", rv);
          co_await self->WaitOn(self->wake_open_, {});
        }
      },
      asio::use_awaitable);
}

// The queue is looked at before closed_, so streams that arrived before the connection ended are
// still handed out.
Task<Result<ConnPtr>> Connection::AcceptStream() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<ConnPtr>> {
        for (;;) {
          if (!self->accept_queue_.empty()) {
            auto s = self->accept_queue_.front();
            self->accept_queue_.pop_front();
            co_return ConnPtr(std::make_shared<Stream>(self, s));
          }
          if (self->closed_) co_return self->close_error_;
          co_await self->WaitOn(self->wake_accept_, {});
        }
      },
      asio::use_awaitable);
}

// Zero stands for each case in which no datagram can go out: no connection yet, handshake
// unfinished, or a peer that did not offer them.
size_t Connection::MaxDatagramSize() const {
  if (!conn_ || !handshake_done_) return 0;
  const auto* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p ? static_cast<size_t>(p->max_datagram_frame_size) : 0;
}

size_t Connection::DatagramLimit() const {
  const size_t peer = MaxDatagramSize();
  if (peer == 0) return 0;
  // A short header (flags, the longest connection ID, the longest packet number), the AEAD tag,
  // and the frame's type and length.
  constexpr size_t kOverhead = 1 + 20 + 4 + 16 + 1 + 4;
  // The overhead adds up to 46 bytes, so a path that carries 1200 leaves 1154. A peer limit of
  // 1000 would lower that to 992. The comparisons keep the unsigned subtractions from wrapping on
  // small values.
  const size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const size_t fit = path > kOverhead ? path - kOverhead : 0;
  // The frame's type and length count against the peer's limit as well.
  return std::min(fit, peer > 8 ? peer - 8 : 0);
}

// Success means the datagram was queued or dropped, not that it arrived. The error for an
// oversized one carries the current limit, so the caller can retry with less.
Task<Error> Connection::SendDatagram(std::span<const std::byte> data) {
  auto self = shared_from_this();
  std::vector<std::byte> copy(data.begin(), data.end());
  co_return co_await asio::co_spawn(
      strand_,
      [self, copy = std::move(copy)]() mutable -> Task<Error> {
        if (self->closed_) co_return self->close_error_;
        const size_t max = self->MaxDatagramSize();
        if (!self->datagrams_ || max == 0) co_return Error::New("quic: datagrams not negotiated");
        if (const size_t limit = self->DatagramLimit(); copy.size() > limit) {
          co_return Error::Format("quic: datagram of {} bytes is too large", copy.size())
              .WithPayload(DatagramTooLarge{limit});
        }
        if (self->dgram_out_.size() >= kDatagramQueue) co_return Error{};  // dropped, as UDP would
        self->dgram_out_.push_back(std::move(copy));
        self->Kick();
        co_return Error{};
      },
      asio::use_awaitable);
}

// Datagrams already received are delivered even after the connection has closed; the close error
// follows once the queue is empty.
Task<Result<std::vector<std::byte>>> Connection::ReceiveDatagram() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<std::vector<std::byte>>> {
        for (;;) {
          if (!self->dgram_in_.empty()) {
            auto d = std::move(self->dgram_in_.front());
            self->dgram_in_.pop_front();
            co_return d;
          }
          if (self->closed_) co_return self->close_error_;
          co_await self->WaitOn(self->wake_dgram_, {});
        }
      },
      asio::use_awaitable);
}

// Derives bytes bound to this TLS session. Both ends get the same result for the same label,
// context and length, and that needs the secrets of a finished handshake.
Result<std::vector<std::byte>> Connection::ExportKeyingMaterial(std::string_view label,
                                                                std::span<const std::byte> context,
                                                                size_t length) const {
  if (!session_ || !handshake_done_) return Error::New("quic: handshake not complete");
  std::vector<std::byte> out(length);
  const int rv = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), length,
                                    reinterpret_cast<char*>(out.data()));
  if (rv != 0) return Gnutls("exporter", rv);
  return out;
}

std::string Connection::Alpn() const {
  gnutls_datum_t p{};
  if (!session_ || gnutls_alpn_get_selected_protocol(session_, &p) != 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// ---------------------------------------------------------------------------------------------

Task<Result<ConnectionPtr>> Dial(PacketConnPtr pc, Addr remote, ClientOptions options) {
  auto strand = common::runtime::MakeStrand(pc->GetExecutor());
  Addr local = pc->LocalAddr();
  if (const auto* ip = local.IP(); ip && !ip->addr.IsValid()) local = Addr();
  if (local.IsEmpty() || (local.IP() && local.IP()->addr.IsUnspecified())) {
    // ngtcp2 needs some local address; the family of the remote one will do.
    const auto* rip = remote.IP();
    if (!rip) co_return Error::Format("quic: {} is no IP endpoint", remote.String());
    // With an unspecified local address on port 5000 and an IPv6 remote, the result is [::]:5000.
    // An address that is missing or invalid gets port 0.
    local = Addr::Udp(common::net::AddrPort{
        rip->addr.Is4() ? *common::net::IPAddr::Parse("0.0.0.0") : *common::net::IPAddr::Parse("::"),
        local.IsEmpty() ? uint16_t(0) : local.Port()});
  }
  auto c = std::make_shared<Connection>(Connection::Private{}, strand, pc, local, remote, false);
  co_return co_await asio::co_spawn(
      strand,
      [c, options = std::move(options)]() -> Task<Result<ConnectionPtr>> {
        // Both loops use the ngtcp2 connection, so it must exist before they start. The writer's
        // first Flush then sends the client's opening packet.
        if (auto r = c->InitClient(options); !r) co_return r.error();
        common::runtime::Spawn(c->strand_, c->WriteLoop(), "quic writer");
        // The reader: this connection owns the datagram connection.
        common::runtime::Spawn(
            c->strand_,
            [](std::shared_ptr<Connection> c) -> Task<void> {
              std::vector<std::byte> buf(65536);
              while (!c->closed_) {
                auto r = co_await c->pc_->ReadSegments(buf);
                // Completions of the datagram connection may land off the strand; and a read that
                // found datagrams waiting completes at once, so the writer gets its turn here.
                co_await asio::post(c->strand_, asio::use_awaitable);
                if (c->closed_) break;
                // A read that brought data along with an error is still processed; without data
                // the error ends the connection.
                if (r.err && r.n == 0) {
                  c->Terminate(Error::Wrap("quic: read", r.err));
                  break;
                }
                ForEachSegment(std::span(buf.data(), r.n), r.segment,
                               [&](std::span<const std::byte> pkt) { return c->Receive(pkt, r.from); });
              }
            }(c),
            "quic reader");
        // The handshake ends in one of two ways, completion or Terminate, and both cancel this
        // timer. Testing the flags in a loop covers a result that was there before the wait began.
        while (!c->handshake_done_ && !c->closed_) {
          co_await c->WaitOn(c->wake_handshake_, {});
        }
        if (!c->handshake_done_) co_return c->close_error_ ? c->close_error_ : Error::New("quic: handshake failed");
        co_return c;
      },
      asio::use_awaitable);
}

// ---------------------------------------------------------------------------------------------

Server::Server(Private, PacketConnPtr pc, ServerOptions options)
    : strand_(common::runtime::MakeStrand(pc->GetExecutor())),
      pc_(std::move(pc)),
      options_(std::move(options)),
      wake_accept_(strand_, asio::steady_timer::time_point::max()) {}

Server::~Server() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Loads the certificate and key before the read loop starts, so bad credentials are reported to
// the caller and no client is ever answered.
Result<std::shared_ptr<Server>> Server::Listen(PacketConnPtr pc, ServerOptions options) {
  auto s = std::make_shared<Server>(Private{}, std::move(pc), std::move(options));
  int rv = gnutls_certificate_allocate_credentials(&s->cred_);
  if (rv != 0) return Gnutls("credentials", rv);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(s->options_.cert_chain_pem.data()),
                      static_cast<unsigned>(s->options_.cert_chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(s->options_.key_pem.data()),
                     static_cast<unsigned>(s->options_.key_pem.size())};
  rv = gnutls_certificate_set_x509_key_mem(s->cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return Gnutls("certificate", rv);
  common::runtime::Spawn(s->strand_, s->ReadLoop(), "quic server");
  return s;
}

Task<void> Server::ReadLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(65536);
  while (!closed_) {
    auto r = co_await pc_->ReadSegments(buf);
    // As the client's reader: onto the strand, and a turn for the writers.
    co_await asio::post(strand_, asio::use_awaitable);
    if (closed_) break;
    if (r.err && r.n == 0) {
      // Other errors are passed over, unlike in the client's reader: a failure caused by one peer
      // must not stop the service for the rest.
      if (r.err.IsClosed()) break;
      continue;
    }
    ForEachSegment(std::span(buf.data(), r.n), r.segment, [&](std::span<const std::byte> pkt) {
      Dispatch(pkt, r.from);
      return !closed_;
    });
  }
}

// Routes a datagram by destination ID to its connection, or lets a valid Initial open a new one.
// Anything else is dropped without an answer.
void Server::Dispatch(std::span<const std::byte> pkt, const Addr& from) {
  // ngtcp2 asserts on an empty datagram rather than rejecting it.
  if (pkt.empty()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(pkt.data());
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, pkt.size(), kCidLen);
  if (rv != 0) return;  // malformed, or a version we do not speak: dropped
  if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
    // This copy holds the connection through Receive, which may terminate it and so erase its map
    // entries.
    auto c = it->second;
    // A client keeps its address through the handshake; packets for a half-open connection from
    // elsewhere are someone else's.
    if (!c->handshake_done_ && !(from == c->remote_)) return;
    c->Receive(pkt, from);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, pkt.size()) != 0) return;
  // Handshakes in progress are bounded per source address and in all: a flood of Initials from
  // one place costs us at most that many half-open connections, the rest is dropped.
  const std::string ip = IpKey(from);
  size_t& from_ip = half_open_[ip];
  if (from_ip >= options_.max_half_open_per_ip || half_open_total_ >= options_.max_half_open) {
    // The lookup above created an entry with count zero. Removing it keeps refused sources from
    // filling the map.
    if (from_ip == 0) half_open_.erase(ip);
    return;
  }
  std::array<uint8_t, kCidLen> scid;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data(), scid.size());
  auto c = std::make_shared<Connection>(Connection::Private{}, strand_, pc_, pc_->LocalAddr(), from, true);
  if (auto r = c->InitServer(options_, &hd, cred_, scid); !r) return;
  // The owner is set once initialisation has succeeded, so the IDs gathered until then are
  // registered by hand below. A non-empty half_open_ip_ marks the connection as counted;
  // Established or Forget, whichever comes first, takes the count back and clears it.
  c->owner_ = this;
  c->half_open_ip_ = ip;
  ++from_ip;
  ++half_open_total_;
  for (auto& k : c->cids_) by_cid_[k] = c;
  // Initials the client repeats still carry the destination it chose.
  const auto odcid = CidKey(hd.dcid.data, hd.dcid.datalen);
  by_cid_[odcid] = c;
  // Listed with our own IDs so that Forget removes this entry too.
  c->cids_.push_back(odcid);
  // A first packet ngtcp2 discarded leaves the connection without keys: nothing to keep.
  if (!c->Receive(pkt, from)) return;
  if (!c->read_any_) {
    c->Terminate(Error::New("quic: first packet discarded"));
    return;
  }
  // The writer starts after the first packet was accepted, since ngtcp2 has keys to write with
  // from then on. Its first Flush answers that packet without needing a Kick.
  common::runtime::Spawn(strand_, c->WriteLoop(), "quic writer");
}

// Runs inside the handshake callback. The count for the address drops by one and its entry goes at
// zero: with two handshakes open from one host, the first to finish leaves 1 and the second
// removes the entry.
void Server::Established(const ConnectionPtr& c) {
  if (!c->half_open_ip_.empty()) {
    if (auto it = half_open_.find(c->half_open_ip_); it != half_open_.end() && --it->second == 0) half_open_.erase(it);
    --half_open_total_;
    c->half_open_ip_.clear();
  }
  ready_.push_back(c);
  wake_accept_.cancel();
}

void Server::Forget(Connection* c) {
  if (!c->half_open_ip_.empty()) {
    if (auto it = half_open_.find(c->half_open_ip_); it != half_open_.end() && --it->second == 0) half_open_.erase(it);
    --half_open_total_;
    c->half_open_ip_.clear();
  }
  for (auto& k : c->cids_) {
    // An ID that now leads to a different connection is left alone.
    if (auto it = by_cid_.find(k); it != by_cid_.end() && it->second.get() == c) by_cid_.erase(it);
  }
  // With no owner, later ID callbacks leave the server's map untouched.
  c->owner_ = nullptr;
}

Task<Result<ConnectionPtr>> Server::Accept() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<ConnectionPtr>> {
        for (;;) {
          // Connections that ended while they waited in the queue are skipped.
          while (!self->ready_.empty()) {
            auto c = self->ready_.front();
            self->ready_.pop_front();
            if (!c->closed_) co_return c;
          }
          if (self->closed_) co_return Error::Closed();
          self->wake_accept_.expires_at(asio::steady_timer::time_point::max());
          co_await self->wake_accept_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
      },
      asio::use_awaitable);
}

void Server::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    // The connections are copied out first because closing one runs Forget, which erases from
    // by_cid_ and would upset the iteration. A connection appears once for each of its IDs; the
    // repeated Close calls have no effect.
    std::vector<ConnectionPtr> all;
    for (auto& [k, c] : self->by_cid_) all.push_back(c);
    for (auto& c : all) c->Close();
    self->wake_accept_.cancel();
    self->pc_->Close();
  });
}

}  // namespace ferrox::transport::quic
