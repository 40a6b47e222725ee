// The device's data path: packets from the stack sealed to their peer, datagrams from the socket
// opened and delivered, and the timers.
#include "transport/wireguard/device.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cstring>

#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::wireguard {

using common::net::AddrPort;
using common::net::IPAddr;
using common::net::Prefix;

namespace {

constexpr size_t kQueueCap = 256;      // packets held per peer while a handshake runs
constexpr size_t kOutCap = 1024;       // datagrams waiting for a socket that is not writable
// A peer may send a whole TCP window of the user-space stack (4 MiB) back to back: a smaller
// socket buffer drops the tail of the burst, and the stack, which acknowledges without SACK,
// then recovers only by the sender's timeouts. The kernel caps it at its maximum.
constexpr int kReceiveBuffer = 4 << 20;
constexpr Duration kTick = std::chrono::milliseconds(250);
// A peer sending at speed keeps the socket full: a batch per system call (and per wake-up of the
// strand) is what keeps up with it.
constexpr size_t kBatchDatagrams = 32;
constexpr size_t kBatchRounds = 4;  // batches per wake-up, so that timers and writers get their turn
constexpr size_t kDatagramRoom = 65536;  // the largest datagram a read takes whole
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

// The source (`source` true) or destination address of an IP packet.
std::optional<IPAddr> PacketAddr(std::span<const uint8_t> ip, bool source) {
  if (ip.empty()) return std::nullopt;
  const int version = ip[0] >> 4;
  if (version == 4 && ip.size() >= 20) return IPAddr::FromSlice(ip.data() + (source ? 12 : 16), 4);
  if (version == 6 && ip.size() >= 40) return IPAddr::FromSlice(ip.data() + (source ? 8 : 24), 16);
  return std::nullopt;
}

// The length the IP header says the packet has (trailing padding removed).
size_t PacketLength(std::span<const uint8_t> ip) {
  if (ip.empty()) return 0;
  if ((ip[0] >> 4) == 4 && ip.size() >= 20) return std::min<size_t>(ip.size(), size_t(ip[2]) << 8 | ip[3]);
  if ((ip[0] >> 4) == 6 && ip.size() >= 40) return std::min<size_t>(ip.size(), 40 + (size_t(ip[4]) << 8 | ip[5]));
  return 0;
}

}  // namespace

Device::Device(DeviceOptions options) : opt_(std::move(options)), tick_timer_(opt_.strand) {
  out_signal_ = std::make_unique<asio::steady_timer>(opt_.strand);
}

Device::~Device() = default;

void Device::Start() {
  auto self = shared_from_this();
  asio::dispatch(opt_.strand, [self] {
    if (self->started_ || self->closed_) return;
    self->started_ = true;
    common::runtime::Spawn(self->opt_.strand, self->receiveLoop(self), "wireguard receive");
    common::runtime::Spawn(self->opt_.strand, self->writeLoop(self), "wireguard send");
    self->armTick();
  });
}

void Device::Close() {
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  asio::dispatch(opt_.strand, [self] {
    self->tick_timer_.Cancel();
    self->out_signal_->cancel();
    if (self->conn_) self->conn_->Close();
    for (auto& p : self->peers_) p->queue.clear();
  });
}

void Device::SetReserved(const AddrPort& endpoint, Reserved r) {
  asio::post(opt_.strand, [self = shared_from_this(), key = endpoint.String(), r] { self->reserved_[key] = r; });
}

void Device::ClearReserved() {
  asio::post(opt_.strand, [self = shared_from_this()] { self->reserved_.clear(); });
}

uint32_t Device::newIndex() {
  for (;;) {
    const uint32_t idx = randombytes_random();
    bool used = false;
    for (auto& p : peers_) {
      used |= p->pending && p->pending->local_index == idx;
      for (auto* s : {&p->current, &p->previous, &p->next}) used |= *s && (*s)->keys.local_index == idx;
    }
    if (!used) return idx;
  }
}

Device::Peer* Device::peerFor(const IPAddr& dst) {
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& p : peers_) {
    for (const Prefix& pf : p->allowed) {
      if (pf.Bits() > best_bits && pf.Contains(dst)) {
        best = p.get();
        best_bits = pf.Bits();
      }
    }
  }
  return best;
}

void Device::SendPacket(std::span<const uint8_t> ip) {
  if (closed_) return;
  auto dst = PacketAddr(ip, false);
  if (!dst) return;
  Peer* p = peerFor(*dst);
  if (!p || !p->endpoint) return;
  const Duration now = GetClock().Monotonic();
  const bool usable = p->current && now - p->current->created < opt_.timings.reject_after_time &&
                      p->current->send_counter < kRejectAfterMessages;
  if (!usable) {
    if (p->queue.size() >= kQueueCap) p->queue.pop_front();
    p->queue.emplace_back(ip.begin(), ip.end());
    initiate(*p, now);
    return;
  }
  sendTransport(*p, ip);
  if (!p->unanswered) {
    p->unanswered = true;
    p->unanswered_since = now;
  }
  if (p->current->initiator && (now - p->current->created >= opt_.timings.rekey_after_time ||
                                p->current->send_counter >= kRekeyAfterMessages)) {
    initiate(*p, now);
  }
}

void Device::sendTransport(Peer& p, std::span<const uint8_t> plain) {
  Session& s = *p.current;
  // Padded to a multiple of 16 that stays within the MTU.
  size_t padded = (plain.size() + 15) & ~size_t(15);
  if (padded > opt_.mtu) padded = std::max(plain.size(), opt_.mtu);
  // Sealed in place: the padded plaintext sits where its ciphertext goes.
  std::vector<uint8_t> msg(kTransportHeaderSize + padded + 16);
  if (!plain.empty()) std::memcpy(msg.data() + kTransportHeaderSize, plain.data(), plain.size());
  SealTransport(s.keys.send, obfs_.DrawType(MessageKind::kTransport), s.keys.remote_index, s.send_counter++,
                std::span(msg.data() + kTransportHeaderSize, padded), msg.data());
  p.last_sent = GetClock().Monotonic();
  sendDatagram(*p.endpoint, std::move(msg), MessageKind::kTransport);
}

void Device::sendDatagram(const AddrPort& to, std::vector<uint8_t> msg, MessageKind kind) {
  const size_t prefix = obfs_.Prefix(kind);
  if (prefix) {
    std::vector<uint8_t> wire(prefix + msg.size());
    randombytes_buf(wire.data(), prefix);
    std::memcpy(wire.data() + prefix, msg.data(), msg.size());
    msg = std::move(wire);
  } else if (opt_.reserved_handling && msg.size() > 3) {
    auto it = reserved_.empty() ? reserved_.end() : reserved_.find(to.String());
    const Reserved& r = it != reserved_.end() ? it->second : opt_.default_reserved;
    std::memcpy(msg.data() + 1, r.data(), 3);
  }
  writeRaw(to, std::move(msg));
}

void Device::writeRaw(const AddrPort& to, std::vector<uint8_t> data) {
  ++sent_datagrams_;
  if (conn_ && out_.empty()) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (to.addr.Is4()) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(to.port);
      std::memcpy(&s4->sin_addr, to.addr.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(to.port);
      std::memcpy(&s6->sin6_addr, to.addr.data(), 16);
      len = sizeof(sockaddr_in6);
    }
    auto [n, err] = conn_->CallOnSocket([&](int fd) {
      return common::net::sys::SendTo(fd, data.data(), data.size(), reinterpret_cast<sockaddr*>(&sa), len);
    });
    // A socket of a family that cannot reach `to` falls back to the generic path, which maps it.
    if (n >= 0 || (err != EBADF && err != EAGAIN && err != EWOULDBLOCK && err != EAFNOSUPPORT && err != EINVAL)) return;
  }
  if (out_.size() >= kOutCap) return;  // a datagram dropped, as the network might
  out_.emplace_back(to, std::move(data));
  out_signal_->cancel();
}

Task<void> Device::writeLoop(std::shared_ptr<Device> self) {
  while (!closed_) {
    if (out_.empty() || !conn_) {
      out_signal_->expires_at(asio::steady_timer::time_point::max());
      co_await out_signal_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [to, data] = std::move(out_.front());
    out_.pop_front();
    auto conn = conn_;
    auto r = co_await conn->WriteTo(std::span(reinterpret_cast<const std::byte*>(data.data()), data.size()),
                                    common::net::Addr::Udp(to));
    if (r.err && !closed_ && opt_.on_error) opt_.on_error(r.err);
  }
}

Task<void> Device::receiveLoop(std::shared_ptr<Device> self) {
  std::vector<std::byte> buf(kDatagramRoom);
  while (!closed_) {
    if (!conn_) {
      auto c = co_await opt_.open();
      if (closed_) {
        if (c) (*c)->Close();
        break;
      }
      if (!c) {
        if (opt_.on_error) opt_.on_error(Error::Wrap("connect to server", c.error()));
        // The opener slows its retries down itself; this only keeps a failing one off the CPU.
        co_await SleepFor(std::chrono::milliseconds(10));
        continue;
      }
      conn_ = *c;
      conn_->CallOnSocket([](int fd) -> ssize_t {
        return common::net::sys::SetOption(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
      });
      out_signal_->cancel();
    }
    auto conn = conn_;
    auto r = co_await conn->ReadFrom(buf);
    if (closed_) break;
    if (r.err) {
      if (opt_.on_error) opt_.on_error(Error::Wrap("read packet", r.err));
      conn->Close();
      conn_ = nullptr;
      continue;
    }
    handleFrom(std::span(reinterpret_cast<uint8_t*>(buf.data()), r.n), r.from);
    drainSocket(conn);
  }
  if (conn_) conn_->Close();
}

void Device::handleFrom(std::span<uint8_t> d, const common::net::Addr& from) {
  const AddrPort* ip = from.IP();
  if (!ip) return;
  handleDatagram(d, AddrPort{ip->addr.Is4In6() ? ip->addr.Unmap() : ip->addr, ip->port});
}

struct Device::ReceiveBatch {
  // Room for the largest datagram in every slot; pages no datagram reached stay untouched.
  std::unique_ptr<std::byte[]> room{new std::byte[kBatchDatagrams * kDatagramRoom]};
  std::array<common::net::sys::Datagram, kBatchDatagrams> slots{};
  std::array<sockaddr_storage, kBatchDatagrams> names{};

  void Reset() {
    for (size_t i = 0; i < kBatchDatagrams; ++i) {
      slots[i] = {.data = room.get() + i * kDatagramRoom, .room = kDatagramRoom, .peer = &names[i]};
    }
  }
  std::optional<AddrPort> From(size_t i) const {
    const sockaddr_storage& sa = names[i];
    if (sa.ss_family == AF_INET) {
      const auto* s4 = reinterpret_cast<const sockaddr_in*>(&sa);
      return AddrPort{IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4), ntohs(s4->sin_port)};
    }
    if (sa.ss_family == AF_INET6) {
      const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&sa);
      const IPAddr a = IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&s6->sin6_addr), 16);
      return AddrPort{a.Is4In6() ? a.Unmap() : a, ntohs(s6->sin6_port)};
    }
    return std::nullopt;
  }
};

void Device::drainSocket(const common::net::PacketConnPtr& conn) {
  if (!batch_) batch_ = std::make_unique<ReceiveBatch>();
  ReceiveBatch& b = *batch_;
  for (size_t round = 0; round < kBatchRounds && !closed_ && conn_ == conn; ++round) {
    b.Reset();
    // A connection that is no kernel socket answers EBADF; a failure of the socket itself shows
    // again in the next ReadFrom, which reports it.
    auto [n, err] = conn->CallOnSocket(
        [&b](int fd) -> ssize_t { return common::net::sys::RecvBatch(fd, b.slots); });
    if (n <= 0) return;
    for (size_t i = 0; i < size_t(n); ++i) {
      auto from = b.From(i);
      if (!from) continue;
      handleDatagram(std::span(static_cast<uint8_t*>(b.slots[i].data), b.slots[i].len), *from);
    }
    if (size_t(n) < kBatchDatagrams) return;
  }
}

void Device::handleDatagram(std::span<uint8_t> d, const AddrPort& from) {
  if (opt_.reserved_handling && d.size() > 3) std::memset(d.data() + 1, 0, 3);
  auto c = obfs_.Classify(d);
  if (!c) return;
  switch (c->kind) {
    case MessageKind::kInitiation: return handleInitiation(c->msg, from);
    case MessageKind::kResponse: return handleResponse(c->msg, from);
    case MessageKind::kCookieReply: return handleCookie(c->msg);
    case MessageKind::kTransport: return handleTransport(c->msg, from);
  }
}

void Device::handleTransport(std::span<uint8_t> msg, const AddrPort& from) {
  if (msg.size() < kTransportMinSize) return;
  const uint32_t receiver = LoadLE32(msg.data() + 4);
  const uint64_t counter = LoadLE64(msg.data() + 8);
  const Duration now = GetClock().Monotonic();
  for (auto& p : peers_) {
    for (auto* slot : {&p->current, &p->next, &p->previous}) {
      if (!*slot || (*slot)->keys.local_index != receiver) continue;
      Session& s = **slot;
      if (now - s.created >= opt_.timings.reject_after_time || counter >= kRejectAfterMessages) return;
      auto n = OpenTransport(s.keys.recv, counter, msg.subspan(kTransportHeaderSize));
      if (!n || !s.replay.Accept(counter)) return;
      if (slot == &p->next) {
        p->previous = std::move(p->current);
        p->current = std::move(p->next);
        p->next.reset();
        flushQueue(*p);
      }
      p->endpoint = from;
      p->unanswered = false;
      if (p->current && p->current->initiator &&
          now - p->current->created >= opt_.timings.reject_after_time - opt_.timings.keepalive_timeout -
                                           opt_.timings.rekey_timeout) {
        initiate(*p, now);
      }
      if (*n == 0) return;  // keepalive
      p->last_data_received = now;
      auto plain = msg.subspan(kTransportHeaderSize, *n);
      const size_t len = PacketLength(plain);
      if (len == 0) return;
      plain = plain.first(len);
      auto src = PacketAddr(plain, true);
      bool allowed = false;
      for (const Prefix& pf : p->allowed) allowed |= src && pf.Contains(*src);
      if (allowed && opt_.deliver) opt_.deliver(plain);
      return;
    }
  }
}

void Device::flushQueue(Peer& p) {
  auto queue = std::move(p.queue);
  p.queue.clear();
  for (auto& pkt : queue) SendPacket(pkt);
}

void Device::armTick() {
  std::weak_ptr<Device> weak = weak_from_this();
  tick_timer_.Arm(GetClock().Monotonic() + kTick, [weak] {
    if (auto self = weak.lock(); self && !self->closed_) {
      self->tick();
      self->armTick();
    }
  });
}

void Device::tick() {
  const Duration now = GetClock().Monotonic();
  const Timings& t = opt_.timings;
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (p.pending && now - p.last_init_sent >= t.rekey_timeout) {
      if (now - p.first_attempt >= t.rekey_attempt_time) {
        p.pending.reset();
        p.queue.clear();
      } else {
        initiate(p, now);
      }
    }
    // Sent data that nothing answered for a while: the peer may have lost its session.
    if (p.unanswered && now - p.unanswered_since >= t.keepalive_timeout + t.rekey_timeout && !p.pending) {
      p.unanswered = false;
      initiate(p, now);
    }
    if (p.current && now - p.current->created >= 3 * t.reject_after_time) {
      p.current.reset();
      p.previous.reset();
      p.next.reset();
    }
    const bool live = p.current && now - p.current->created < t.reject_after_time;
    // Passive keepalive: data came in and we had nothing to send back.
    if (live && p.last_data_received > p.last_sent && now - p.last_data_received >= t.keepalive_timeout) {
      sendTransport(p, {});
    }
    if (p.keepalive_s > 0 && now - p.last_sent >= std::chrono::seconds(p.keepalive_s)) {
      if (live) {
        sendTransport(p, {});
      } else {
        initiate(p, now);
      }
    }
  }
}

}  // namespace ferrox::transport::wireguard
