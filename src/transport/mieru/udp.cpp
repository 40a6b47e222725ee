#include "transport/mieru/udp.hpp"

#include <sodium.h>

#include <cmath>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::mieru {

namespace {

namespace net = common::net;
using namespace std::chrono_literals;

constexpr uint32_t kWindow = 4096;  // segments a receiver holds per session
constexpr int kMaxSendings = 20;
constexpr Duration kTick = 20ms;
constexpr Duration kIdle = 60s;
constexpr Duration kInitialRto = 1s;
// Low enough that a loss the acknowledgements cannot show costs little on a short path.
constexpr Duration kMinRto = 200ms;
constexpr Duration kMaxRto = 10s;
constexpr double kMinCwnd = 16;
constexpr double kMaxCwnd = 1024;
// Segments a writer may queue beyond what the windows let out. A writer that filled the queue
// goes on once it has drained to half: woken once per half queue, not once per acknowledgement.
constexpr size_t kMaxUnsent = 256;
constexpr size_t kUnsentLow = kMaxUnsent / 2;
// How many in-order data segments one acknowledgement may cover before it goes; anything out of
// order or repeated is acknowledged at once. One: a peer's congestion window may grow by the
// acknowledgement, and acknowledging fewer did not carry more here (the receiver's wake-ups bound it).
constexpr uint32_t kAckEvery = 1;

// 4 to 6 seconds: when an end that sent nothing shows it is alive.
Duration HeartbeatAfter() { return 4000ms + std::chrono::milliseconds(randombytes_uniform(2001)); }

Duration Clamp(Duration d) { return std::clamp(d, kMinRto, kMaxRto); }

bool IsAck(uint8_t type) { return type == kAckClientToServer || type == kAckServerToClient; }

}  // namespace

UdpSession::UdpSession(Executor ex, std::shared_ptr<UdpLink> link, uint32_t id)
    : ex_(std::move(ex)), link_(std::move(link)), id_(id), read_deadline_(ex_), write_deadline_(ex_),
      rto_(kInitialRto) {
  last_sent_ = last_heard_ = GetClock().Monotonic();
  heartbeat_after_ = HeartbeatAfter();
  advertised_ = kWindow;
}

UdpSession::~UdpSession() = default;

void UdpSession::Start(common::runtime::TaskGroup* group) {
  auto loop = TickLoop(std::static_pointer_cast<UdpSession>(shared_from_this()));
  if (group) {
    group->Spawn(ex_, std::move(loop), "mieru udp session");
  } else {
    common::runtime::Spawn(ex_, std::move(loop), "mieru udp session");
  }
}

bool UdpSession::LowEntropy() const {
  return link_->shaping.low_entropy_mode > 0 && (link_->client || peer_low_entropy_);
}

uint16_t UdpSession::Window() const {
  const size_t held = out_of_order_.size() + (readable_bytes_ + PieceSize() - 1) / PieceSize();
  return static_cast<uint16_t>(held >= kWindow ? 0 : kWindow - held);
}

void UdpSession::Transmit(Outgoing& o, Duration now) {
  Metadata m{.type = o.type, .session_id = id_, .seq = o.seq};
  // A piece cut before a server knew its client's choice is larger, and goes plain.
  if (IsDataType(o.type) && !o.payload.empty() && LowEntropy() && o.payload.size() <= PieceSize()) {
    m.type = link_->client ? kDataClientToServerLowEntropy : kDataServerToClientLowEntropy;
    m.low_entropy_mode = link_->shaping.low_entropy_mode;
    m.half_mask = RandomHalfMask(m.low_entropy_mode);
    m.rotation = link_->shaping.low_entropy_rotation;
  }
  if (IsDataType(o.type)) {
    m.unack = rcv_next_;
    m.window = Window();
    advertised_ = m.window;
    ack_due_ = false;
    unacked_in_ = 0;
  }
  o.rto = o.sendings == 0 ? rto_ : std::min(kMaxRto, std::chrono::duration_cast<Duration>(o.rto * 1.5));
  ++o.sendings;
  o.sent_at = now;
  last_sent_ = now;
  link_->Send(m, o.payload);
}

void UdpSession::SendAck() {
  const Metadata m{.type = link_->client ? kAckClientToServer : kAckServerToClient,
                   .session_id = id_,
                   .seq = next_seq_ > 0 ? next_seq_ - 1 : 0,
                   .unack = rcv_next_,
                   .window = Window()};
  advertised_ = m.window;
  ack_due_ = false;
  unacked_in_ = 0;
  last_sent_ = GetClock().Monotonic();
  link_->Send(m, {});
}

void UdpSession::Pump(Duration now) {
  if (finished_) return;
  if (link_->client && !established_) {
    // Nothing but the open request goes out until the server has answered it.
    if (in_flight_.empty() && !unsent_.empty() && unsent_.front().type == kOpenSessionRequest) {
      Outgoing& o = in_flight_[unsent_.front().seq] = std::move(unsent_.front());
      unsent_.pop_front();
      Transmit(o, now);
    }
    return;
  }
  const double limit = std::min(cwnd_, static_cast<double>(std::max<uint32_t>(peer_window_, 1)));
  while (!unsent_.empty() && static_cast<double>(in_flight_.size()) < limit) {
    Outgoing& o = in_flight_[unsent_.front().seq] = std::move(unsent_.front());
    unsent_.pop_front();
    Transmit(o, now);
  }
}

void UdpSession::EnterRecovery(Duration now) {
  // One halving per window of losses; a timeout inside one only moves its end.
  if (!recovering_) ssthresh_ = cwnd_ = std::max(kMinCwnd, cwnd_ / 2);
  recovering_ = true;
  recover_ = next_seq_;
  recovery_start_ = now;
}

void UdpSession::Finish() {
  finished_ = true;
  ended_.Set();
  unsent_.clear();
  in_flight_.clear();
  out_of_order_.clear();
}

void UdpSession::RunDoneIfFinished() {
  std::function<void()> done;
  {
    std::lock_guard lock(w_.Lock());
    if (!finished_ || done_ran_) return;
    done_ran_ = true;
    done = std::move(on_done_);
  }
  // A deadline still armed would keep the session, and a wait on the clock, alive for nothing.
  read_deadline_.Set(Deadline{}, w_, nullptr);
  write_deadline_.Set(Deadline{}, w_, nullptr);
  if (done) done();
}

void UdpSession::Deliver() {
  while (!out_of_order_.empty() && out_of_order_.begin()->first == rcv_next_) {
    Incoming in = std::move(out_of_order_.begin()->second);
    out_of_order_.erase(out_of_order_.begin());
    ++rcv_next_;
    if (in.type == kCloseSessionRequest) {
      // The peer has stopped: answer, and this end is done with the wire (what was read stays
      // readable).
      remote_closed_ = true;
      link_->Send({.type = kCloseSessionResponse, .session_id = id_, .seq = next_seq_}, {});
      Finish();
      return;
    }
    if (!in.payload.empty()) {
      readable_bytes_ += in.payload.size();
      readable_.push_back(std::move(in.payload));
    }
  }
}

void UdpSession::Accept(std::span<const std::byte> first_bytes) {
  {
    std::lock_guard lock(w_.Lock());
    opened_ = established_ = true;
    rcv_next_ = 1;
    if (!first_bytes.empty()) {
      readable_.emplace_back(first_bytes.begin(), first_bytes.end());
      readable_bytes_ += first_bytes.size();
    }
    unsent_.push_back(Outgoing{.type = kOpenSessionResponse, .seq = next_seq_++});
    Pump(GetClock().Monotonic());
  }
  w_.ReleaseAll();
}

void UdpSession::Input(const Segment& seg) {
  const Metadata& m = seg.meta;
  link_->received.fetch_add(seg.payload.size(), std::memory_order_relaxed);
  bool wake = false;
  {
    std::lock_guard lock(w_.Lock());
    if (finished_) return;
    const Duration now = GetClock().Monotonic();
    last_heard_ = now;
    const bool had_readable = readable_bytes_ > 0;
    const size_t had_unsent = unsent_.size();
    bool ack_now = !out_of_order_.empty();
    if (link_->client ? SentByClient(m.type) : SentByServer(m.type)) {
      fault_ = Error::New("mieru: segment of the wrong direction");
      Finish();
    } else if (IsDataType(m.type)) {
      if (m.type == kDataClientToServerLowEntropy) peer_low_entropy_ = true;
      if (m.unack > peer_unack_) {
        size_t acked = 0;
        while (!in_flight_.empty() && in_flight_.begin()->first < m.unack) {
          const Outgoing& o = in_flight_.begin()->second;
          if (o.sendings == 1) {
            // Only a segment sent once gives a round trip that means something.
            const Duration rtt = now - o.sent_at;
            if (srtt_ == Duration{}) {
              srtt_ = rtt;
              rttvar_ = rtt / 2;
            } else {
              const Duration diff = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
              rttvar_ = (rttvar_ * 3 + diff) / 4;
              srtt_ = (srtt_ * 7 + rtt) / 8;
            }
            rto_ = Clamp(srtt_ + 4 * rttvar_);
          }
          in_flight_.erase(in_flight_.begin());
          ++acked;
        }
        peer_unack_ = m.unack;
        same_unack_ = 0;
        if (!recovering_) {
          cwnd_ = std::min(kMaxCwnd, cwnd_ < ssthresh_ ? cwnd_ + static_cast<double>(acked)
                                                       : cwnd_ + static_cast<double>(acked) / cwnd_);
        } else if (m.unack >= recover_) {
          recovering_ = false;
        } else if (!in_flight_.empty() && in_flight_.begin()->second.sent_at < recovery_start_) {
          // The acknowledgement stops short of what was out when the loss showed: it stops at the
          // next segment lost in the same window. Waiting for its timer (or for three more
          // acknowledgements that a full window no longer lets come) would stall the session.
          Transmit(in_flight_.begin()->second, now);
        }
      } else if (IsAck(m.type) && !in_flight_.empty() && ++same_unack_ >= 3) {
        // Three acknowledgements in a row stopped at the same segment: it is lost.
        Outgoing& first = in_flight_.begin()->second;
        if (!first.fast_resent && !recovering_) {
          first.fast_resent = true;
          EnterRecovery(now);
          Transmit(first, now);
        }
      }
      peer_window_ = m.window;
      if (!IsAck(m.type)) {
        if (m.seq < rcv_next_) {
          ack_due_ = ack_now = true;  // our acknowledgement was lost
        } else if (m.seq - rcv_next_ < kWindow) {
          out_of_order_.try_emplace(m.seq, Incoming{m.type, seg.payload});
          ack_due_ = true;
          ack_now |= m.seq != rcv_next_;
          ++unacked_in_;
        }
      }
    } else if (m.type == kOpenSessionResponse) {
      if (m.status != 0) {
        fault_ = Error::New("mieru: the server refused the session");
        Finish();
      } else {
        if (!established_) {
          established_ = true;
          in_flight_.erase(0);  // the open request
          peer_unack_ = 1;
        }
        if (m.seq >= rcv_next_) out_of_order_.try_emplace(m.seq, Incoming{m.type, seg.payload});
        ack_due_ = ack_now = true;
      }
    } else if (m.type == kCloseSessionRequest) {
      if (m.seq >= rcv_next_ && m.seq - rcv_next_ < kWindow) out_of_order_.try_emplace(m.seq, Incoming{m.type, {}});
    } else if (m.type == kCloseSessionResponse) {
      Finish();
    }
    // A repeated open request is ignored: the response goes again by its own timer.
    if (!finished_) Deliver();
    if (!finished_) {
      Pump(now);
      if (ack_due_ && (ack_now || unacked_in_ >= kAckEvery || !out_of_order_.empty())) SendAck();
    }
    // Only what a parked reader or writer waits for wakes it.
    wake = finished_ || (!had_readable && readable_bytes_ > 0) || (had_unsent > kUnsentLow && unsent_.size() <= kUnsentLow);
  }
  if (wake) w_.ReleaseAll();
  RunDoneIfFinished();
}

void UdpSession::Tick(Duration now) {
  if (now - last_heard_ >= kIdle) {
    fault_ = Error::New("mieru: session idle");
    Finish();
    return;
  }
  // Acknowledgements say only where the peer's stream stops, so everything sent after a lost
  // segment waits on it: only the oldest is sent again on its timer, and once it arrives the peer
  // takes what it holds beyond it at one step.
  if (!in_flight_.empty()) {
    Outgoing& oldest = in_flight_.begin()->second;
    if (now - oldest.sent_at >= oldest.rto) {
      if (oldest.sendings >= kMaxSendings) {
        fault_ = Error::New("mieru: segment not acknowledged");
        Finish();
        return;
      }
      EnterRecovery(now);
      Transmit(oldest, now);
    }
  }
  Pump(now);
  const bool may_ack = !link_->client || established_;
  if (may_ack && (ack_due_ || now - last_sent_ >= heartbeat_after_)) {
    SendAck();
    heartbeat_after_ = HeartbeatAfter();
  }
}

Task<void> UdpSession::TickLoop(std::shared_ptr<UdpSession> self) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    co_await (SleepFor(kTick) || self->ended_.Wait());
    {
      std::lock_guard lock(self->w_.Lock());
      if (self->finished_) break;
      self->Tick(GetClock().Monotonic());
    }
    self->w_.ReleaseAll();
    self->RunDoneIfFinished();
  }
  self->w_.ReleaseAll();
  self->RunDoneIfFinished();
}

Task<IoResult> UdpSession::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    {
      std::lock_guard lock(w_.Lock());
      if (local_closed_) co_return IoResult{0, net::ErrClosedPipe()};
      if (readable_bytes_ > 0) {
        size_t n = 0;
        while (n < buf.size() && !readable_.empty()) {
          auto& front = readable_.front();
          const size_t take = std::min(buf.size() - n, front.size() - read_head_);
          std::memcpy(buf.data() + n, front.data() + read_head_, take);
          n += take;
          read_head_ += take;
          if (read_head_ == front.size()) {
            readable_.pop_front();
            read_head_ = 0;
          }
        }
        readable_bytes_ -= n;
        // A sender held back by a nearly closed window hears at once that there is room again.
        if (!finished_ && advertised_ < kWindow / 4 && Window() >= kWindow / 2) SendAck();
        co_return IoResult{n, {}};
      }
      if (remote_closed_) co_return IoResult{0, Error::EOF_()};
      if (finished_) co_return IoResult{0, fault_ ? fault_ : Error::EOF_()};
      if (read_deadline_.Expired()) co_return IoResult{0, Error::Timeout()};
    }
    const bool woken = co_await w_.Park(
        [this] { return local_closed_ || readable_bytes_ > 0 || finished_ || read_deadline_.Expired(); });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
}

Task<IoResult> UdpSession::Write(std::span<const std::byte> data) {
  size_t done = 0;
  while (done < data.size()) {
    {
      std::lock_guard lock(w_.Lock());
      if (local_closed_ || remote_closed_) co_return IoResult{done, net::ErrClosedPipe()};
      if (finished_) co_return IoResult{done, fault_ ? fault_ : net::ErrClosedPipe()};
      if (write_deadline_.Expired()) co_return IoResult{done, Error::Timeout()};
      if (!opened_) {
        // The first write opens the session and, when it fits, rides in the open request (never
        // at low entropy, which session segments do not have).
        opened_ = true;
        Outgoing open{.type = kOpenSessionRequest, .seq = next_seq_++};
        if (data.size() <= kMaxSessionPayload && !LowEntropy()) {
          open.payload.assign(data.begin(), data.end());
          done = data.size();
        }
        unsent_.push_back(std::move(open));
        Pump(GetClock().Monotonic());
        continue;
      }
      if (unsent_.size() < kMaxUnsent) {
        const uint8_t type = link_->client ? kDataClientToServer : kDataServerToClient;
        while (done < data.size() && unsent_.size() < kMaxUnsent) {
          const size_t n = std::min(PieceSize(), data.size() - done);
          unsent_.push_back(Outgoing{.type = type, .seq = next_seq_++});
          unsent_.back().payload.assign(data.begin() + static_cast<ptrdiff_t>(done),
                                        data.begin() + static_cast<ptrdiff_t>(done + n));
          done += n;
        }
        Pump(GetClock().Monotonic());
        continue;
      }
    }
    const bool woken = co_await w_.Park([this] {
      return local_closed_ || remote_closed_ || finished_ || unsent_.size() <= kUnsentLow || write_deadline_.Expired();
    });
    if (!woken) co_return IoResult{done, Error::Canceled()};
  }
  co_return IoResult{done, {}};
}

Error UdpSession::Close() {
  {
    std::lock_guard lock(w_.Lock());
    if (local_closed_) return {};
    local_closed_ = true;
    readable_.clear();
    readable_bytes_ = 0;
    if (!finished_) {
      if (!opened_ || remote_closed_) {
        Finish();
      } else {
        // The close follows whatever is still queued, and is sent again like data until the
        // peer answers it.
        closing_ = true;
        unsent_.push_back(Outgoing{.type = kCloseSessionRequest, .seq = next_seq_++});
        Pump(GetClock().Monotonic());
      }
    }
  }
  w_.ReleaseAll();
  RunDoneIfFinished();
  return {};
}

void UdpSession::Abort() {
  {
    std::lock_guard lock(w_.Lock());
    if (!finished_) {
      fault_ = net::ErrClosedPipe();
      Finish();
    }
  }
  w_.ReleaseAll();
  RunDoneIfFinished();
}

net::Addr UdpSession::LocalAddr() const { return link_->out->pc()->LocalAddr(); }

void UdpSession::ArmDeadline(common::net::deadline::PipeDeadline& deadline, Deadline d) {
  deadline.Set(d, w_, shared_from_this());
  // A finished session disarms its deadlines once (RunDoneIfFinished); one set since stays
  // disarmed too, whichever came first.
  bool finished;
  {
    std::lock_guard lock(w_.Lock());
    finished = finished_;
  }
  if (finished && d.IsSet()) deadline.Set(Deadline{}, w_, nullptr);
}

Error UdpSession::SetReadDeadline(Deadline d) {
  ArmDeadline(read_deadline_, d);
  return {};
}

Error UdpSession::SetWriteDeadline(Deadline d) {
  ArmDeadline(write_deadline_, d);
  return {};
}

}  // namespace ferrox::transport::mieru
