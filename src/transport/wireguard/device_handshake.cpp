// The device's handshakes: initiations it sends, and the initiations, responses and cookie replies
// it receives (with the cookie challenge under load).
#include <sodium.h>

#include <cstring>

#include "transport/wireguard/device.hpp"

namespace ferrox::transport::wireguard {

using common::net::AddrPort;

namespace {

bool Older(const std::array<uint8_t, 12>& a, const std::array<uint8_t, 12>& b) {
  return std::memcmp(a.data(), b.data(), a.size()) <= 0;
}

}  // namespace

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

}  // namespace ferrox::transport::wireguard
