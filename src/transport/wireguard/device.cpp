#include "transport/wireguard/device.hpp"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::wireguard {

using common::net::AddrPort;
using common::net::IPAddr;
using common::net::Prefix;

namespace {

constexpr size_t kQueueCap = 256;      // packets held per peer while a handshake runs
constexpr size_t kOutCap = 1024;       // datagrams waiting for a socket that is not writable
constexpr Duration kTick = std::chrono::milliseconds(250);
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;

Result<Bytes32> HexKey(std::string_view hex) {
  Bytes32 k{};
  size_t n = 0;
  if (hex.size() != 64 || sodium_hex2bin(k.data(), k.size(), hex.data(), hex.size(), nullptr, &n, nullptr) != 0 ||
      n != 32) {
    return Error::Format("invalid key {}", hex);
  }
  return k;
}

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

bool Older(const std::array<uint8_t, 12>& a, const std::array<uint8_t, 12>& b) {
  return std::memcmp(a.data(), b.data(), a.size()) <= 0;
}

}  // namespace

Device::Device(DeviceOptions options) : opt_(std::move(options)), tick_timer_(opt_.strand) {
  out_signal_ = std::make_unique<asio::steady_timer>(opt_.strand);
}

Device::~Device() = default;

Task<Error> Device::IpcSet(std::string text) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      opt_.strand,
      [self, text = std::move(text)]() -> Task<Error> {
        Peer* peer = nullptr;
        bool skip = false;
        Obfuscation saved = self->obfs_;
        for (std::string_view line : Split(text, '\n')) {
          if (line.empty()) continue;
          const size_t eq = line.find('=');
          if (eq == std::string_view::npos) co_return Error::Format("invalid line {}", line);
          if (Error e = self->applyLine(line.substr(0, eq), line.substr(eq + 1), peer, skip)) {
            self->obfs_ = saved;
            co_return e;
          }
        }
        if (Error e = self->obfs_.Validate()) {
          self->obfs_ = saved;
          co_return e;
        }
        co_return Error{};
      },
      asio::use_awaitable);
}

Error Device::applyLine(std::string_view key, std::string_view value, Peer*& peer, bool& skip) {
  if (key == "public_key") {
    auto k = HexKey(value);
    if (!k) return k.error();
    skip = false;
    peer = nullptr;
    for (auto& p : peers_)
      if (p->keys.pub == *k) peer = p.get();
    if (!peer) {
      auto p = std::make_unique<Peer>();
      p->keys = RemoteKeys::For(*k, Bytes32{});
      peer = p.get();
      peers_.push_back(std::move(p));
    }
    return {};
  }
  if (!peer) {
    if (key == "private_key") {
      auto k = HexKey(value);
      if (!k) return k.error();
      self_ = KeyPair::FromPrivate(*k);
      const RemoteKeys own = RemoteKeys::For(self_.pub, {});
      mac1_self_ = own.mac1_key;
      cookie_key_self_ = own.cookie_key;
      return {};
    }
    if (key == "listen_port" || key == "fwmark" || key == "replace_peers") return {};
    if (opt_.obfuscated) {
      auto set = obfs_.Set(key, value);
      if (!set) return set.error();
      if (*set) return {};
    }
    return Error::Format("invalid device key {}", key);
  }
  if (skip) return {};
  if (key == "update_only") {
    // The peer was just made by this text: an update of a peer that does not exist adds nothing.
    if (value == "true" && peer->keys.psk == Bytes32{} && !peer->endpoint && peer->allowed.empty()) {
      std::erase_if(peers_, [&](const auto& p) { return p.get() == peer && !p->current; });
      skip = true;
    }
    return {};
  }
  if (key == "endpoint") {
    auto ap = AddrPort::Parse(value);
    if (!ap) return Error::Wrap("invalid endpoint", ap.error());
    peer->endpoint = ap->addr.Is4In6() ? AddrPort{ap->addr.Unmap(), ap->port} : *ap;
    return {};
  }
  if (key == "preshared_key") {
    auto k = HexKey(value);
    if (!k) return k.error();
    peer->keys = RemoteKeys::For(peer->keys.pub, *k);
    return {};
  }
  if (key == "allowed_ip") {
    auto pf = Prefix::Parse(value);
    if (!pf) return Error::Wrap("invalid allowed_ip", pf.error());
    peer->allowed.push_back(pf->Masked());
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value == "true") peer->allowed.clear();
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    if (ec != std::errc() || p != value.data() + value.size() || v > 65535) {
      return Error::Format("invalid persistent_keepalive_interval {}", value);
    }
    peer->keepalive_s = v;
    return {};
  }
  if (key == "protocol_version") return value == "1" ? Error{} : Error::Format("invalid protocol_version {}", value);
  if (key == "remove") {
    if (value == "true") std::erase_if(peers_, [&](const auto& p) { return p.get() == peer; }), peer = nullptr;
    skip = true;
    return {};
  }
  return Error::Format("invalid peer key {}", key);
}

void Device::Start() {
  auto self = shared_from_this();
  asio::dispatch(opt_.strand, [self] {
    if (self->started_ || self->closed_) return;
    self->started_ = true;
    common::runtime::Spawn(self->opt_.strand, self->receiveLoop(), "wireguard receive");
    common::runtime::Spawn(self->opt_.strand, self->writeLoop(), "wireguard send");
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
  std::vector<uint8_t> pt(padded, 0);
  if (!plain.empty()) std::memcpy(pt.data(), plain.data(), plain.size());
  std::vector<uint8_t> msg(kTransportHeaderSize + padded + 16);
  SealTransport(s.keys.send, obfs_.DrawType(MessageKind::kTransport), s.keys.remote_index, s.send_counter++, pt,
                msg.data());
  p.last_sent = GetClock().Monotonic();
  sendDatagram(*p.endpoint, std::move(msg), MessageKind::kTransport);
}

void Device::initiate(Peer& p, Duration now) {
  if (!p.endpoint) return;
  if (p.pending && now - p.last_init_sent < opt_.timings.rekey_timeout) return;
  if (!p.pending) p.first_attempt = now;
  InitiatorState st;
  std::vector<uint8_t> msg(kInitiationSize);
  const Mac16* cookie = p.cookie && now - p.cookie_time < opt_.timings.cookie_lifetime ? &*p.cookie : nullptr;
  CreateInitiation(self_, p.keys, obfs_.DrawType(MessageKind::kInitiation), newIndex(), Tai64n(GetClock().Now()),
                   KeyPair::Generate(), cookie, msg.data(), st);
  p.pending = st;
  p.last_init_sent = now;
  // The scripted set goes out with the first initiation and then once per itime (every time
  // without one); initiations in between carry the controlled junk set instead.
  bool with_i = obfs_.HasISet() && (!i_set_sent_ || obfs_.itime == 0 ||
                                     now - last_i_set_ >= std::chrono::seconds(obfs_.itime));
  if (with_i) {
    i_set_sent_ = true;
    last_i_set_ = now;
  }
  for (auto& d : obfs_.Preamble(GetClock().Now(), with_i, sent_datagrams_)) writeRaw(*p.endpoint, std::move(d));
  p.last_sent = now;
  sendDatagram(*p.endpoint, std::move(msg), MessageKind::kInitiation);
}

void Device::sendDatagram(const AddrPort& to, std::vector<uint8_t> msg, MessageKind kind) {
  const size_t prefix = obfs_.Prefix(kind);
  if (prefix) {
    std::vector<uint8_t> wire(prefix + msg.size());
    randombytes_buf(wire.data(), prefix);
    std::memcpy(wire.data() + prefix, msg.data(), msg.size());
    msg = std::move(wire);
  } else if (opt_.reserved_handling && msg.size() > 3) {
    auto it = reserved_.find(to.String());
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
      return ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
    });
    // A socket of a family that cannot reach `to` falls back to the generic path, which maps it.
    if (n >= 0 || (err != EBADF && err != EAGAIN && err != EWOULDBLOCK && err != EAFNOSUPPORT && err != EINVAL)) return;
  }
  if (out_.size() >= kOutCap) return;  // a datagram dropped, as the network might
  out_.emplace_back(to, std::move(data));
  out_signal_->cancel();
}

Task<void> Device::writeLoop() {
  auto self = shared_from_this();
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

Task<void> Device::receiveLoop() {
  auto self = shared_from_this();
  std::vector<std::byte> buf(65536);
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
    const AddrPort* from = r.from.IP();
    if (!from) continue;
    AddrPort src{from->addr.Is4In6() ? from->addr.Unmap() : from->addr, from->port};
    handleDatagram(std::span(reinterpret_cast<uint8_t*>(buf.data()), r.n), src);
  }
  if (conn_) conn_->Close();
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

void Device::handleInitiation(std::span<uint8_t> msg, const AddrPort& from) {
  if (!VerifyMac1(mac1_self_, msg)) return;
  if (underLoad()) {
    // Before any Diffie-Hellman work, the sender has to show that it receives at its address.
    const Mac16 cookie = cookieFor(from);
    if (!VerifyMac2(cookie, msg)) {
      std::vector<uint8_t> reply(kCookieReplySize);
      CreateCookieReply(cookie_key_self_, obfs_.DrawType(MessageKind::kCookieReply), msg, cookie, reply.data());
      cookie_replies_.fetch_add(1, std::memory_order_relaxed);
      sendDatagram(from, std::move(reply), MessageKind::kCookieReply);
      return;
    }
  }
  auto info = ConsumeInitiation(self_, msg.data());
  if (!info) return;
  Peer* p = nullptr;
  for (auto& q : peers_)
    if (q->keys.pub == info->initiator_pub) p = q.get();
  if (!p || Older(info->timestamp, p->last_timestamp)) return;
  p->last_timestamp = info->timestamp;
  p->endpoint = from;
  std::vector<uint8_t> out(kResponseSize);
  const Duration now = GetClock().Monotonic();
  Session s;
  s.keys = CreateResponse(p->keys, *info, obfs_.DrawType(MessageKind::kResponse), newIndex(), KeyPair::Generate(),
                          out.data());
  s.created = now;
  // Unconfirmed until the initiator's first transport message arrives under it.
  p->next = std::move(s);
  handshakes_.fetch_add(1, std::memory_order_relaxed);
  p->last_sent = now;
  sendDatagram(from, std::move(out), MessageKind::kResponse);
}

bool Device::underLoad() {
  const Duration now = GetClock().Monotonic();
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_initiations_ = 0;
  }
  return ++load_initiations_ > opt_.load_initiations;
}

Mac16 Device::cookieFor(const AddrPort& source) {
  const Duration now = GetClock().Monotonic();
  if (!cookie_secret_time_ || now - *cookie_secret_time_ >= opt_.timings.cookie_lifetime) {
    randombytes_buf(cookie_secret_.data(), cookie_secret_.size());
    cookie_secret_time_ = now;
  }
  return CookieFor(cookie_secret_, source);
}

void Device::handleResponse(std::span<uint8_t> msg, const AddrPort& from) {
  if (!VerifyMac1(mac1_self_, msg)) return;
  const uint32_t receiver = LoadLE32(msg.data() + 8);
  for (auto& p : peers_) {
    if (!p->pending || p->pending->local_index != receiver) continue;
    auto keys = ConsumeResponse(self_, p->keys, *p->pending, msg.data());
    if (!keys) return;
    const Duration now = GetClock().Monotonic();
    Session s;
    s.keys = *keys;
    s.created = now;
    s.initiator = true;
    p->previous = std::move(p->current);
    p->current = std::move(s);
    p->next.reset();
    p->pending.reset();
    p->endpoint = from;
    p->unanswered = false;
    handshakes_.fetch_add(1, std::memory_order_relaxed);
    // The responder confirms the session only on our first transport message: send one now.
    if (p->queue.empty()) {
      sendTransport(*p, {});
    } else {
      flushQueue(*p);
    }
    return;
  }
}

void Device::handleCookie(std::span<uint8_t> msg) {
  const uint32_t receiver = LoadLE32(msg.data() + 4);
  for (auto& p : peers_) {
    if (!p->pending || p->pending->local_index != receiver) continue;
    auto cookie = ConsumeCookieReply(p->keys, p->pending->mac1, msg.data());
    if (!cookie) return;
    p->cookie = *cookie;
    p->cookie_time = GetClock().Monotonic();
    return;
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
