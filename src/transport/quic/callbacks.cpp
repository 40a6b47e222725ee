// ngtcp2's callbacks: stream data in and acknowledged, streams opened and closed, connection IDs,
// datagrams.
#include "transport/quic/endpoint_detail.hpp"

namespace ferrox::transport::quic {

Connection& Callbacks::C(void* user_data) { return *static_cast<Connection*>(user_data); }

// The cast holds only while the ngtcp2_crypto_conn_ref sits at the very start of ConnRef.
ngtcp2_conn* Callbacks::GetConn(ngtcp2_crypto_conn_ref* ref) {
  return reinterpret_cast<Connection::ConnRef*>(ref)->self->conn_;
}

void Callbacks::Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes({dest, len}); }

// Picks a random connection ID and derives its stateless reset token from that ID and
// ResetSecret(), so the same token can be computed again from the ID. The ID is registered last,
// once the token exists.
int Callbacks::NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  RandomBytes({cid->data, cidlen});
  cid->datalen = cidlen;
  const auto& secret = ResetSecret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto& c = C(user_data);
  c.cids_.push_back(CidKey(cid->data, cid->datalen));
  // Entered before the peer can learn the ID, so packets addressed to it already find this
  // connection.
  if (c.owner_) c.owner_->by_cid_[c.cids_.back()] = c.shared_from_this();
  return 0;
}

// Undoes NewCid in both places: the connection's own list and the owner's lookup table must name
// the same IDs.
int Callbacks::RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto& c = C(user_data);
  const auto key = CidKey(cid->data, cid->datalen);
  std::erase(c.cids_, key);
  if (c.owner_) c.owner_->by_cid_.erase(key);
  return 0;
}

int Callbacks::HandshakeCompleted(ngtcp2_conn*, void* user_data) {
  auto& c = C(user_data);
  // Set before any waiter is woken. Cancelling a wake_ member serves as the signal, and the woken
  // side then looks at the state, so here and in the other callbacks the state changes first.
  c.handshake_done_ = true;
  c.OnHandshakeCompleted();
  if (c.server_ && c.owner_) c.SendAddressToken();
  c.wake_handshake_.cancel();
  if (c.owner_) c.owner_->Established(c.shared_from_this());
  return 0;
}

int Callbacks::HandshakeConfirmed(ngtcp2_conn*, void* user_data) {
  C(user_data).confirmed_ = true;
  return 0;
}

// ngtcp2 reports streams opened by the peer here, hence `false` for local. The stream is queued
// before the acceptor is woken.
int Callbacks::StreamOpen(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto& c = C(user_data);
  auto s = c.AddStream(stream_id, false);
  c.accept_queue_.push_back(s);
  c.wake_accept_.cancel();
  return 0;
}

// ngtcp2 delivers a stream's bytes in order and without gaps, so the offset argument is ignored
// and data is simply appended. No flow-control credit is returned here.
int Callbacks::RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                              size_t datalen, void* user_data, void*) {
  auto& c = C(user_data);
  auto it = c.streams_.find(stream_id);
  // Data for a stream already dropped is ignored; a nonzero return would fail the whole
  // connection.
  if (it == c.streams_.end()) return 0;
  auto& s = *it->second;
  const auto* b = reinterpret_cast<const std::byte*>(data);
  // Straight into a parked reader's buffer while nothing is queued before it.
  if (datalen > 0 && s.in.empty() && s.lent_filled < s.lent.size()) {
    // With 1000 bytes arriving and 600 free in the lent buffer, 600 land there and the other 400
    // go on to the chunks below.
    const size_t take = std::min(datalen, s.lent.size() - s.lent_filled);
    std::memcpy(s.lent.data() + s.lent_filled, b, take);
    s.lent_filled += take;
    b += take;
    datalen -= take;
  }
  // The rest fills chunks rather than each packet taking an allocation of its own.
  while (datalen > 0) {
    // A chunk is full when its size reaches its capacity, so TakeChunk has to supply one with
    // spare capacity for the loop to advance. Resizing within that capacity never reallocates.
    if (s.in.empty() || s.in.back().size() == s.in.back().capacity()) s.in.push_back(c.TakeChunk());
    auto& back = s.in.back();
    const size_t at = back.size();
    const size_t take = std::min(datalen, back.capacity() - at);
    back.resize(at + take);
    std::memcpy(back.data() + at, b, take);
    b += take;
    datalen -= take;
  }
  // Checked outside the loop because a FIN may arrive with no data at all.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_in = true;
  // The reader runs once after this batch of packets, not once per packet.
  if (s.reading) {
    s.reading = false;
    s.wake_read->cancel();
  }
  return 0;
}

// Releases send buffers as the peer acknowledges them. `base` is the stream offset up to which
// everything is acknowledged, so a range ending at or below it has nothing new.
int Callbacks::AckedStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data,
                               void*) {
  auto& c = C(user_data);
  auto it = c.streams_.find(stream_id);
  if (it == c.streams_.end()) return 0;
  auto& s = *it->second;
  const uint64_t end = offset + datalen;
  if (end <= s.base) return 0;
  uint64_t n = end - s.base;
  s.base = end;
  s.buffered -= n;
  // The min keeps the counter from dropping below zero.
  s.sent -= std::min(s.sent, n);
  while (n > 0 && !s.out.empty()) {
    // If 500 bytes are newly acknowledged and the front buffer has 300 left, that buffer is given
    // back and the remaining 200 become the skip into the next one.
    const size_t left = s.out.front().size() - s.out_front_skip;
    if (n >= left) {
      n -= left;
      c.GiveBack(std::move(s.out.front()));
      s.out.pop_front();
      ++s.out_popped;
      s.out_front_skip = 0;
    } else {
      s.out_front_skip += n;
      n = 0;
    }
  }
  // The writer is woken after `buffered` has shrunk, so it sees the room just made.
  if (s.writing) {
    s.writing = false;
    s.wake_write->cancel();
  }
  return 0;
}

int Callbacks::StreamClose(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t app_error_code,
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
  // After a FIN no read error is set, so a reader can still tell a normal end from a failure. An
  // error recorded earlier, such as by StreamReset, is kept.
  if (!s->fin_in && !s->read_err) {
    s->read_err = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                      ? Error::Format("quic: stream {} reset by peer (code {})", stream_id, app_error_code)
                      : Error::Closed();
  }
  if (!s->write_err) s->write_err = Error::Closed();
  if (s->wake_read) s->wake_read->cancel();
  if (s->wake_write) s->wake_write->cancel();
  c.streams_.erase(it);
  // An opener waiting for room gets to look again now that a stream has gone.
  c.wake_open_.cancel();
  return 0;
}

// Ends the read side alone: the stream stays in the map and its write side is untouched until
// StreamClose.
int Callbacks::StreamReset(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t app_error_code, void* user_data, void*) {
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
int Callbacks::StopSending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

// Serves both bidirectional and unidirectional limits. The new limit is not stored, so a woken
// opener has to try again.
int Callbacks::ExtendMaxStreams(ngtcp2_conn*, uint64_t, void* user_data) {
  C(user_data).wake_open_.cancel();
  return 0;
}

int Callbacks::ExtendMaxStreamData(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto& c = C(user_data);
  auto it = c.streams_.find(stream_id);
  // Cleared before Kick, so the stream is no longer marked blocked when sending resumes.
  if (it != c.streams_.end()) it->second->blocked = false;
  c.Kick();
  return 0;
}

int Callbacks::RecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t datalen, void* user_data) {
  auto& c = C(user_data);
  if (c.dgram_in_.size() >= kDatagramQueue) return 0;  // a slow reader loses datagrams, as UDP would
  const auto* b = reinterpret_cast<const std::byte*>(data);
  // Copied because ngtcp2's buffer is not valid after the callback returns.
  c.dgram_in_.emplace_back(b, b + datalen);
  c.wake_dgram_.cancel();
  return 0;
}

// The roles differ at the start: a client sends the first Initial and may be answered with a
// Retry, while a server derives its initial keys from the client's packet. Rejected early data and
// new tokens concern clients alone. Callbacks not set stay null.
ngtcp2_callbacks Callbacks::Make(bool server) {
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
  if (!server) cb.tls_early_data_rejected = EarlyDataRejected;
  if (!server) cb.recv_new_token = RecvNewToken;
  return cb;
}

}  // namespace ferrox::transport::quic
