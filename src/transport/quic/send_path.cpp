// The write loop: packets built by ngtcp2 from stream data and datagrams, paced by our sender,
// sent in runs of equal size; and the socket buffer the packets of the peer's runs land in.
#include "transport/quic/endpoint_detail.hpp"

#include "common/net/socket_calls.hpp"
#include "common/sockopt/socket_config.hpp"

namespace ferrox::transport::quic {

namespace {

// Points `vecs` at the stream's bytes not yet handed to ngtcp2 and returns their count; `i` and
// `at` get the chunk and byte they start at. A packet takes at most `want` of them, so no more are
// offered (ngtcp2 walks every vector it is given, for every packet). Everything before them (in
// flight, up to a window's worth) may span many chunks, so the start is kept from the packet
// before; after a change that moved it (a reset stream), it is looked for from the front.
template <typename State, size_t N>
uint64_t UnsentData(const State& s, size_t want, std::array<ngtcp2_vec, N>& vecs, size_t& nvec, size_t& i,
                    size_t& at) {
  nvec = 0;
  i = 0;
  at = 0;
  const uint64_t unsent = s.buffered - s.sent;
  if (unsent == 0 || s.out.empty()) return 0;
  const auto& kept = s.unsent_at;
  if (kept.pos == s.base + s.sent && kept.chunk >= s.out_popped && kept.chunk - s.out_popped < s.out.size()) {
    i = kept.chunk - s.out_popped;
    at = kept.at;
  } else {
    uint64_t skip = s.sent + s.out_front_skip;
    // Never past the last chunk: a write may still append to it.
    while (i + 1 < s.out.size() && skip >= s.out[i].size()) skip -= s.out[i++].size();
    at = skip;
  }
  uint64_t offered = 0;
  const uint64_t limit = std::min<uint64_t>(unsent, want);
  for (size_t k = i, from = at; k < s.out.size() && nvec < N && offered < limit; ++k, from = 0) {
    auto& chunk = s.out[k];
    const size_t len = std::min<uint64_t>(chunk.size() - from, unsent - offered);
    if (len == 0) continue;
    vecs[nvec++] = {reinterpret_cast<uint8_t*>(const_cast<std::byte*>(chunk.data())) + from, len};
    offered += len;
  }
  return offered;
}

// Records that ngtcp2 took `n` more bytes from chunk `i`, byte `at` on.
template <typename State>
void KeepUnsentStart(State& s, size_t i, size_t at, uint64_t n) {
  while (i + 1 < s.out.size() && n >= s.out[i].size() - at) {
    n -= s.out[i].size() - at;
    ++i;
    at = 0;
  }
  s.unsent_at = {s.base + s.sent, s.out_popped + i, at + static_cast<size_t>(n)};
}

}  // namespace

void endpoint_detail::EnlargeReceiveBuffer(const PacketConnPtr& pc) {
  // About a window of full-size packets at a few Gbit/s and a millisecond of delay; the kernel
  // caps it at its maximum.
  constexpr int kReceiveBuffer = 4 << 20;
  if (const int fd = pc->NativeHandle(); fd >= 0) {
    (void)common::sockopt::SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer);
  }
}

Task<void> Connection::WriteLoop(std::shared_ptr<Connection> self) {
  while (!closed_) {
    kicked_ = false;
    co_await Flush();
    if (closed_) break;
    ArmTimer();
    if (!kicked_) {
      if (spare_chunks_.size() > kSpareChunks && NothingBuffered()) spare_chunks_.resize(kSpareChunks);
      wake_write_.expires_at(asio::steady_timer::time_point::max());
      writer_parked_ = true;
      co_await wake_write_.async_wait(asio::as_tuple(asio::use_awaitable));
      writer_parked_ = false;
    }
  }
  expiry_.Cancel();
}

bool Connection::NothingBuffered() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const auto& e) { return e.second->out.empty(); });
}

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
  for (auto& [id, s] : streams_) {
    if (!s->blocked && (s->buffered > s->sent || (s->fin_out && !s->fin_sent))) ready.push_back(id);
  }
  // Round robin: start after the stream served last, so one busy stream cannot starve the others
  // (a short command stream waiting behind a bulk transfer).
  std::rotate(ready.begin(), std::upper_bound(ready.begin(), ready.end(), last_stream_), ready.end());
  size_t next = 0;
  uint64_t now = 0;
  for (;;) {
    if (closed_) co_return;
    // One clock reading per run of packets (they leave together); never behind a time ngtcp2 was
    // given meanwhile (a packet read while the last run was sent).
    now = run == 0 ? Now() : std::max(now, last_ts_);
    const std::span<uint8_t> buf(send_buf_.data() + run, kMaxPacket);
    if (sender_ && !building && (next < ready.size() || !dgram_out_.empty())) {
      auto& snd = sender_->Get();
      if (!snd.HasPacingBudget(static_cast<int64_t>(now))) {
        const int64_t when = snd.TimeUntilSend(sender_->BytesInFlight());
        if (when > 0) {
          // The pacer's wake-up shares the expiry timer: whichever comes first wakes the loop,
          // which waits for it (going round at once would spin until the budget refills).
          if (static_cast<uint64_t>(when) < ngtcp2_conn_get_expiry(conn_)) {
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
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        dgram_out_.pop_front();
        building = true;
        continue;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
          dgram_out_.pop_front();
          continue;
        }
        Terminate(NgError("write", static_cast<int>(nwrite)));
        co_return;
      }
      if (accepted) dgram_out_.pop_front();
    } else {
      StreamState* s = nullptr;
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
      uint64_t offered = 0;
      size_t start_chunk = 0, start_at = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        sid = s->id;
        offered = UnsentData(*s, kMaxPacket, vecs, nvec, start_chunk, start_at);
        if (s->fin_out && s->sent + offered == s->buffered) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize pdatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &pdatalen, flags, sid,
                                         vecs.data(), nvec, now);
      if (s && pdatalen >= 0) {
        last_stream_ = s->id;
        s->sent += static_cast<uint64_t>(pdatalen);
        if (offered > 0) KeepUnsentStart(*s, start_chunk, start_at, static_cast<uint64_t>(pdatalen));
        if (s->writing && s->buffered - s->sent <= kUnsentAhead / 2) {
          // A writer held back by the bytes not yet sent (not by the window) may go on.
          s->writing = false;
          s->wake_write->cancel();
        }
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->buffered) s->fin_sent = true;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          building = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (s) s->blocked = true;
          ++next;
          continue;
        }
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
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
    // Path probes (a challenge to a new address, or to the one left) go where ngtcp2 addressed them;
    // everything else to the peer (an address copied once a run, not once a packet).
    Addr probe;
    if (!SameSockAddr(ps.path.remote, ngtcp2_conn_get_path(conn_)->remote)) probe = FromSockAddr(ps.path.remote);
    const Addr& to = probe.IP() ? probe : remote_;
    const auto len = static_cast<size_t>(nwrite);
    if (run > 0 && (len > segment || !(to == run_to))) {
      // It cannot join the run: the run leaves, the packet starts the next one.
      const size_t at = run;
      co_await send_run();
      std::memmove(send_buf_.data(), send_buf_.data() + at, len);
    }
    if (run == 0) {
      segment = len;
      run_to = to;
    }
    run += len;
    // A shorter packet ends its run; so does a full buffer.
    if (len < segment || run + kMaxPacket > send_buf_.size()) co_await send_run();
  }
  co_await send_run();
  // Our sender paces before each packet (above); ngtcp2's own pacer would hold the next flush back
  // by a timer wake-up of its own, so it only runs for ngtcp2's own controller.
  if (!sender_) ngtcp2_conn_update_pkt_tx_time(conn_, Now());
}

}  // namespace ferrox::transport::quic
