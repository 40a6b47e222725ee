/*
 * Runs KCP conversations over a packet connection, for a dialling client or for a listener whose
 * clients share one socket. Written bytes go through the ARQ, then the FEC encoder if enabled, to
 * Emit, which seals and queues them for SendLoop. Incoming packets are opened by ReadLoop or
 * Listener::Dispatch and handed to Input, which wakes parked readers and writers. ARQ, FEC and
 * sealing state changes under the lock of w_; the send queue has the lock of out_, which may be
 * taken while w_ is held, so not the other way round.
 */
#include "transport/kcp/session.hpp"

#include <cstring>

#include <boost/endian/conversion.hpp>

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::kcp {
namespace {

namespace net = common::net;

constexpr size_t kMaxPacket = 1500;
// Sessions a listener holds before they are accepted; later new clients are ignored until room.
constexpr size_t kAcceptBacklog = 128;
// Sealed packets kept for reuse by the sending task.
constexpr size_t kSpareBuffers = 64;
// Sealed packets waiting for the sending task; past this (a rate limit far below what KCP offers)
// a packet is dropped as the network would drop it, and KCP sends it again.
constexpr size_t kMaxQueued = 4096;

uint32_t NowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(GetClock().Monotonic()).count());
}

size_t PacketSize(const SessionSettings& s, const CipherSpec& cipher) {
  const size_t mtu = std::min(s.mtu, kMaxPacket);
  const size_t fec = (s.data_shards > 0 && s.parity_shards > 0) ? kFecDataHeader : 0;
  const size_t outer = cipher.Overhead() + fec;
  // With an mtu of 1350, 20 bytes of cipher overhead and 8 of FEC, KCP gets 1322. Parity packets
  // fit too, as they are 8 bytes longer than the group's longest KCP packet. If too little is
  // left, the result still has room for one byte after a segment header.
  return mtu > outer + kSegmentHeader ? mtu - outer : kSegmentHeader + 1;
}

}  // namespace

KcpConn::KcpConn(Executor ex, uint32_t conv, const SessionSettings& settings, const CipherSpec& cipher,
                 net::PacketConnPtr pc, net::Addr remote)
    : ex_(std::move(ex)), conv_(conv), pc_(std::move(pc)), remote_(std::move(remote)), seal_(cipher.Make()),
      read_deadline_(ex_), write_deadline_(ex_), pacer_(settings.rate_limit) {
  ArqSettings arq = settings.arq;
  arq.packet_size = PacketSize(settings, cipher);
  const bool fec_on = settings.data_shards > 0 && settings.parity_shards > 0;
  // The decoder exists even with FEC off, built for 10 and 3 shards, so data shards from a peer
  // that uses FEC still get through. The same pair replaces counts that Make rejects.
  auto rs = ReedSolomon::Make(fec_on ? settings.data_shards : 10, fec_on ? settings.parity_shards : 3);
  if (!rs) rs = ReedSolomon::Make(10, 3);
  if (fec_on) fec_out_.emplace(*rs, [this](std::span<const std::byte> p) { Emit(p); });
  fec_in_.emplace(*rs, [this](std::span<const std::byte> kcp, bool regular) { arq_->Input(kcp, regular, NowMs()); });
  arq_.emplace(conv, arq, [this](std::span<const std::byte> p) {
    if (fec_out_) {
      fec_out_->Encode(p);
    } else {
      Emit(p);
    }
  });
}

KcpConn::~KcpConn() { Close(); }

Result<std::shared_ptr<KcpConn>> KcpConn::Dial(uint32_t conv, const SessionSettings& settings, const CipherSpec& cipher,
                                               net::PacketConnPtr pc, net::Addr remote) {
  auto ex = pc->GetExecutor();
  auto conn = std::make_shared<KcpConn>(ex, conv, settings, cipher, std::move(pc), std::move(remote));
  // ReadLoop needs this, so it is set before the loops start. Accepted sessions have none, because
  // the listener opens their packets.
  conn->open_ = cipher.Make();
  conn->owns_pc_ = true;
  conn->Start();
  common::runtime::Spawn(conn->ex_, ReadLoop(conn), "kcp read");
  return conn;
}

void KcpConn::Start() {
  // The loops hold shared pointers, so a started session stays alive until Close lets them end,
  // even if its users drop it. For the same reason this cannot run in the constructor.
  common::runtime::Spawn(ex_, FlushLoop(std::static_pointer_cast<KcpConn>(shared_from_this())), "kcp flush");
  common::runtime::Spawn(ex_, SendLoop(std::static_pointer_cast<KcpConn>(shared_from_this())), "kcp send");
}

void KcpConn::Emit(std::span<const std::byte> payload) {
  std::vector<std::byte> packet;
  {
    std::lock_guard lock(out_.Lock());
    if (!spare_.empty()) {
      packet = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  const size_t room = seal_->HeaderRoom();
  packet.resize(room + payload.size());
  std::memcpy(packet.data() + room, payload.data(), payload.size());
  // Sealing happens outside the out_ lock. The ARQ calls in here with w_ locked, which keeps two
  // packets from using the cipher at once.
  seal_->Seal(packet);
  {
    std::lock_guard lock(out_.Lock());
    if (queue_.size() >= kMaxQueued) {
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(packet));
      return;
    }
    queue_.push_back(std::move(packet));
  }
  out_.ReleaseAll();
}

void KcpConn::Input(std::span<const std::byte> payload) {
  {
    std::lock_guard lock(w_.Lock());
    if (Closed()) return;
    // Decided by the packet and not by the settings, so a peer may send either form. The decoder
    // calls back into arq_ with the lock held, so that callback must not lock w_ again.
    if (IsFecPacket(payload)) {
      fec_in_->Decode(payload, NowMs());
    } else {
      arq_->Input(payload, true, NowMs());
    }
  }
  w_.ReleaseAll();
}

Task<void> KcpConn::FlushLoop(std::shared_ptr<KcpConn> self) {
  const auto interval = std::chrono::milliseconds(self->arq_->settings().interval);
  while (!self->Closed()) {
    co_await SleepFor(interval);
    {
      std::lock_guard lock(self->w_.Lock());
      // Close takes no lock and may have run during the sleep, hence the second look.
      if (self->Closed()) break;
      self->arq_->Flush(NowMs());
    }
    self->w_.ReleaseAll();
  }
}

Task<void> KcpConn::SendLoop(std::shared_ptr<KcpConn> self) {
  std::deque<std::vector<std::byte>> batch;
  for (;;) {
    if (!co_await self->out_.Park([&] { return !self->queue_.empty() || self->Closed(); })) break;
    {
      std::lock_guard lock(self->out_.Lock());
      if (self->Closed()) break;
      // Takes the whole queue in one step, so Emit can go on queuing while this task waits for the
      // pacer or the socket. batch is empty at this point, which leaves queue_ empty.
      batch.swap(self->queue_);
    }
    for (auto& packet : batch) {
      // Take divides by the rate, so it must not be called without a limit. At 1,000,000 bytes per
      // second a 1350-byte packet books 1.35 ms.
      if (self->pacer_.Limited()) {
        const Duration wait = self->pacer_.Take(GetClock().Monotonic(), packet.size());
        if (wait > Duration::zero()) co_await SleepFor(wait);
        if (self->Closed()) break;
      }
      // A failed send is a lost packet: KCP sends it again.
      co_await self->pc_->WriteTo(packet, self->remote_);
    }
    std::lock_guard lock(self->out_.Lock());
    for (auto& packet : batch) {
      if (self->spare_.size() < kSpareBuffers) self->spare_.push_back(std::move(packet));
    }
    batch.clear();
  }
}

Task<void> KcpConn::ReadLoop(std::shared_ptr<KcpConn> self) {
  std::vector<std::byte> buf(kMaxPacket + 512);
  while (!self->Closed()) {
    auto r = co_await self->pc_->ReadFrom(buf);
    if (r.err) break;
    auto payload = self->open_->Open(std::span(buf).first(r.n));
    if (!payload.empty()) self->Input(payload);
  }
  self->Close();
}

Task<IoResult> KcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    {
      std::lock_guard lock(w_.Lock());
      // A closed session fails even with data buffered, while buffered data is still handed out
      // after the deadline has passed. The checks run again after a wake-up, because another
      // reader may have taken the data.
      if (Closed()) co_return IoResult{0, net::ErrClosedPipe()};
      if (arq_->Readable() > 0) co_return IoResult{arq_->Recv(buf), {}};
      if (read_deadline_.Expired()) co_return IoResult{0, Error::Timeout()};
    }
    const bool woken = co_await w_.Park([this] { return Closed() || arq_->Readable() > 0 || read_deadline_.Expired(); });
    if (!woken) co_return IoResult{0, Error::Canceled()};
  }
}

Task<IoResult> KcpConn::Write(std::span<const std::byte> data) {
  size_t done = 0;
  const size_t window = arq_->settings().send_window;
  auto room = [&] { return arq_->WaitSnd() < window; };
  while (done < data.size()) {
    {
      std::lock_guard lock(w_.Lock());
      if (Closed()) co_return IoResult{done, net::ErrClosedPipe()};
      if (write_deadline_.Expired()) co_return IoResult{done, Error::Timeout()};
      // With a window of 128, 126 segments waiting and an mss of 1000, this round queues at most
      // 2000 bytes. The subtraction cannot go below zero, as room() was tested under the same
      // lock.
      if (room()) {
        // Queue no more than the window has room for, so a large write cannot pile up segments.
        const size_t n = std::min(data.size() - done, (window - arq_->WaitSnd()) * arq_->mss());
        arq_->Send(data.subspan(done, n));
        done += n;
        arq_->Flush(NowMs());
        continue;
      }
    }
    const bool woken = co_await w_.Park([&] { return Closed() || room() || write_deadline_.Expired(); });
    if (!woken) co_return IoResult{done, Error::Canceled()};
  }
  co_return IoResult{done, {}};
}

Error KcpConn::Close() {
  // Lets one caller through, so the hook runs once. Packets still queued are dropped, since
  // SendLoop stops before taking them. Callers must not hold Listener::mu_, which the listener's
  // hook locks.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  w_.ReleaseAll();
  out_.ReleaseAll();
  // An accepted session shares the socket with its listener and has to leave it open.
  if (owns_pc_) pc_->Close();
  if (on_close_) on_close_();
  return {};
}

net::Addr KcpConn::LocalAddr() const { return pc_->LocalAddr(); }

Error KcpConn::SetReadDeadline(Deadline d) {
  read_deadline_.Set(d, w_, shared_from_this());
  return {};
}

Error KcpConn::SetWriteDeadline(Deadline d) {
  write_deadline_.Set(d, w_, shared_from_this());
  return {};
}

Listener::Listener(net::PacketConnPtr pc, SessionSettings settings, CipherSpec cipher)
    : pc_(std::move(pc)), settings_(std::move(settings)), cipher_(std::move(cipher)), open_(cipher_.Make()) {}

void Listener::Start() { common::runtime::Spawn(pc_->GetExecutor(), ReadLoop(shared_from_this()), "kcp listener"); }

Task<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  std::vector<std::byte> buf(kMaxPacket + 512);
  Error err;
  while (!self->closed_.load(std::memory_order_acquire)) {
    auto r = co_await self->pc_->ReadFrom(buf);
    if (r.err) {
      err = r.err;
      break;
    }
    self->Dispatch(std::span(buf).first(r.n), r.from);
  }
  {
    std::lock_guard lock(self->accept_.Lock());
    self->err_ = err ? err : net::ErrClosedPipe();
  }
  self->accept_.ReleaseAll();
}

void Listener::Dispatch(std::span<std::byte> packet, const net::Addr& from) {
  const auto payload = open_->Open(packet);
  if (payload.empty()) return;
  std::span<const std::byte> segments = payload;
  const bool fec = IsFecPacket(payload);
  bool parity = false;
  if (fec) {
    parity = boost::endian::load_little_u16(reinterpret_cast<const unsigned char*>(payload.data() + 4)) == kFecParity;
    // Skips the FEC header to reach the segment's conversation number; the session still gets the
    // whole payload.
    segments = payload.size() >= kFecDataHeader ? payload.subspan(kFecDataHeader) : std::span<const std::byte>{};
  }
  const std::string key = from.String();
  KcpConnPtr target, replaced;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    // Parity, or a piece too short for a segment header, has no conversation number to read, so it
    // goes by address alone and cannot open a session.
    if (it != sessions_.end() && (parity || segments.size() < kSegmentHeader)) {
      target = it->second;
    } else if (!parity && segments.size() >= kSegmentHeader) {
      const auto* p = reinterpret_cast<const unsigned char*>(segments.data());
      const uint32_t conv = boost::endian::load_little_u32(p);
      const uint32_t sn = boost::endian::load_little_u32(p + 12);
      if (it != sessions_.end() && it->second->conv() == conv) {
        // From a known address, another conversation takes over just with a push of sn 0. A stray
        // packet of it with sn 5, say, is dropped and leaves the current session running.
        target = it->second;
      } else if (it == sessions_.end() || (p[4] == kCmdPush && sn == 0)) {
        // A new client, or a known address starting over with a new conversation.
        std::lock_guard accept_lock(accept_.Lock());
        // Tested before the old session is touched, so a full backlog does not cost a client its
        // session. Close sets closed_ before it empties the backlog under this lock, so no session
        // can slip in afterwards.
        if (backlog_.size() < kAcceptBacklog && !closed_.load(std::memory_order_acquire)) {
          if (it != sessions_.end()) {
            replaced = std::move(it->second);
            sessions_.erase(it);
          }
          target = std::make_shared<KcpConn>(common::runtime::IoExecutor(), conv, settings_, cipher_, pc_, from);
          std::weak_ptr<Listener> weak = weak_from_this();
          // A replaced session closes after its successor took the same key, and the pointer
          // comparison keeps it from erasing that entry. The hook holds a bare pointer, as a
          // shared one would keep the session alive through its own member.
          target->OnClose([weak, key, raw = target.get()] {
            if (auto self = weak.lock()) {
              std::lock_guard lock(self->mu_);
              auto at = self->sessions_.find(key);
              if (at != self->sessions_.end() && at->second.get() == raw) self->sessions_.erase(at);
            }
          });
          sessions_.emplace(key, target);
          backlog_.push_back(target);
          created = true;
        }
      }
    }
  }
  // Waits until mu_ is released, because the close hook locks it.
  if (replaced) replaced->Close();
  if (!target) return;
  if (created) accept_.ReleaseAll();
  target->Input(payload);
}

Task<Result<KcpConnPtr>> Listener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(accept_.Lock());
      // Waiting sessions are handed out before the error is reported. Their loops start here;
      // until then what they send stays in their queue.
      if (!backlog_.empty()) {
        KcpConnPtr s = std::move(backlog_.front());
        backlog_.pop_front();
        s->Start();
        co_return s;
      }
      if (err_) co_return err_;
    }
    if (!co_await accept_.Park([this] { return !backlog_.empty() || static_cast<bool>(err_); })) {
      co_return Error::Canceled();
    }
  }
}

void Listener::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(accept_.Lock());
    if (!err_) err_ = net::ErrClosedPipe();
  }
  accept_.ReleaseAll();
  // Filled under mu_ but destroyed at the end of the function without it: dropping the last
  // reference to a session closes it, and its hook locks mu_.
  std::unordered_map<std::string, KcpConnPtr> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  // Not yet accepted sessions go with the listener; accepted ones belong to their users.
  std::deque<KcpConnPtr> backlog;
  {
    std::lock_guard lock(accept_.Lock());
    backlog.swap(backlog_);
  }
  for (auto& s : backlog) s->Close();
}

}  // namespace ferrox::transport::kcp
