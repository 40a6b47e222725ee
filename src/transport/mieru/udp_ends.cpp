// The two ends over one UDP socket: the client's underlay, which opens sessions to one server,
// and the server's dispatch, which knows each client address by its keys and sessions.
#include "transport/mieru/udp.hpp"

#include <sodium.h>

#include <cmath>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/clock.hpp"
#include "common/net/errors.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::mieru {

namespace {

namespace net = common::net;

constexpr size_t kReceiveBuffer = 1500;

// Room for a burst of a full window: the kernel's default buffer holds far less, and a datagram
// it drops costs a retransmission. Capped by the system's limit; a failure leaves the default.
void WidenBuffers(const net::PacketConnPtr& pc) {
  const int fd = pc->NativeHandle();
  if (fd < 0) return;
  const int size = 4 << 20;
  common::net::sys::SetOption(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  common::net::sys::SetOption(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// A peer's address as one number, for the replay filter.
uint64_t SourceTag(const net::Addr& a) { return std::hash<std::string>{}(a.String()) | 1; }

// Answers a segment for a session this end does not know: a close for data and acks, the
// closing's answer for a close.
void AnswerUnknown(UdpLink& link, const Metadata& m) {
  if (IsDataType(m.type)) {
    link.Send({.type = kCloseSessionRequest, .session_id = m.session_id, .seq = m.unack}, {});
  } else if (m.type == kCloseSessionRequest) {
    link.Send({.type = kCloseSessionResponse, .session_id = m.session_id}, {});
  }
}

}  // namespace

std::shared_ptr<UdpUnderlay> UdpUnderlay::Start(net::PacketConnPtr pc, net::Addr server, const Key& key,
                                                std::string username, Shaping shaping) {
  auto u = std::make_shared<UdpUnderlay>(Private{});
  u->link_ = std::make_shared<UdpLink>();
  WidenBuffers(pc);
  u->link_->out = std::make_shared<Outbox>(std::move(pc));
  u->link_->peer = std::move(server);
  u->link_->key = key;
  u->link_->username = std::move(username);
  u->link_->shaping = std::move(shaping);
  u->link_->pad_bit = randombytes_uniform(2) == 1;
  u->link_->client = true;
  u->link_->out->Start();
  common::runtime::Spawn(u->link_->out->pc()->GetExecutor(), ReadLoop(u), "mieru udp underlay");
  return u;
}

UdpUnderlay::~UdpUnderlay() { Close(); }

net::ConnPtr UdpUnderlay::Open() {
  std::lock_guard lock(mu_);
  uint32_t id = 0;
  while (id == 0 || sessions_.contains(id)) id = randombytes_random();
  auto s = std::make_shared<UdpSession>(common::runtime::MakeStrand(link_->out->pc()->GetExecutor()), link_, id);
  s->OnDone([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->sessions_.erase(id);
    }
  });
  sessions_.emplace(id, s);
  s->Start();
  return s;
}

size_t UdpUnderlay::NumSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

uint64_t UdpUnderlay::Carried() const {
  return std::max(link_->sent.load(std::memory_order_relaxed), link_->received.load(std::memory_order_relaxed));
}

void UdpUnderlay::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  std::unordered_map<uint32_t, UdpSessionPtr> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(sessions_);
  }
  for (auto& [id, s] : gone) s->Abort();
  link_->out->Close();
  link_->out->pc()->Close();
}

void UdpUnderlay::Dispatch(std::span<const std::byte> datagram) {
  auto opened = OpenDatagram(std::span(&link_->key, 1), datagram, CurrentMinute());
  if (!opened) return;
  UdpSessionPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(opened->segment.meta.session_id);
    if (it != sessions_.end()) s = it->second;
  }
  if (s) {
    s->Input(opened->segment);
  } else {
    AnswerUnknown(*link_, opened->segment.meta);
  }
}

Task<void> UdpUnderlay::ReadLoop(std::shared_ptr<UdpUnderlay> self) {
  std::vector<std::byte> buf(kReceiveBuffer);
  while (!self->IsClosed()) {
    auto r = co_await self->link_->out->pc()->ReadFrom(buf);
    if (r.err) break;
    // Only what the server sends counts.
    if (r.from != self->link_->peer) continue;
    self->Dispatch(std::span(buf).first(r.n));
  }
  self->Close();
}

namespace {

// One client address as the server knows it: the keys (with their users) that datagrams from it
// opened with, and its sessions.
struct UdpPeer {
  std::vector<std::shared_ptr<UdpLink>> links;
  std::unordered_map<uint32_t, UdpSessionPtr> sessions;
};

// A session's task, cut short once the server stops: a relay whose far end still holds its half
// open would otherwise keep the stopped server waiting.
Task<void> UntilStopped(Task<void> serve, common::runtime::Event& stopped) {
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(serve) || stopped.Wait());
}

struct UdpServerState : std::enable_shared_from_this<UdpServerState> {
  net::PacketConnPtr pc;
  std::shared_ptr<const ServerSettings> settings;
  OnSession on_session;
  std::shared_ptr<Outbox> out;
  std::mutex mu;  // guards peers
  std::unordered_map<std::string, UdpPeer> peers;
  // Every task started for the sessions and the sending task: waited for before the server ends.
  common::runtime::TaskGroup tasks;
  common::runtime::Event stopped;  // the socket is closed

  void Dispatch(std::span<const std::byte> datagram, const net::Addr& from);
};

void UdpServerState::Dispatch(std::span<const std::byte> datagram, const net::Addr& from) {
  if (datagram.size() < kNonceSize + kSealedMetadataSize) return;
  // The same nonce from another address is a capture played back.
  if (settings->replays->SeenElsewhere(datagram.first(ReplayFilter::kHeadSize), SourceTag(from))) return;
  const std::string where = from.String();
  const uint32_t now_minute = CurrentMinute();
  std::vector<std::shared_ptr<UdpLink>> known;
  {
    std::lock_guard lock(mu);
    if (auto it = peers.find(where); it != peers.end()) known = it->second.links;
  }
  std::shared_ptr<UdpLink> link;
  std::optional<OpenedDatagram> opened;
  for (const auto& l : known) {
    opened = OpenDatagram(std::span(&l->key, 1), datagram, now_minute);
    if (opened) {
      link = l;
      break;
    }
  }
  if (!opened) {
    Nonce nonce;
    std::copy_n(datagram.begin(), kNonceSize, nonce.begin());
    const auto candidates = settings->users->Candidates(nonce);
    std::vector<Key> keys;
    for (const auto& c : candidates) keys.push_back(c.key);
    opened = OpenDatagram(keys, datagram, now_minute);
    if (!opened) return;
    link = std::make_shared<UdpLink>();
    link->out = out;
    link->peer = from;
    link->key = keys[opened->key];
    link->username = settings->users->Name(candidates[opened->key].user);
    link->shaping = Shaping::From(settings->pattern);
    link->pad_bit = randombytes_uniform(2) == 1;
  }
  const Metadata& m = opened->segment.meta;
  UdpSessionPtr s;
  bool fresh = false;
  {
    std::lock_guard lock(mu);
    UdpPeer& peer = peers[where];
    if (std::find(peer.links.begin(), peer.links.end(), link) == peer.links.end()) peer.links.push_back(link);
    if (auto it = peer.sessions.find(m.session_id); it != peer.sessions.end()) {
      s = it->second;
    } else if (m.type == kOpenSessionRequest && m.session_id != 0) {
      s = std::make_shared<UdpSession>(common::runtime::MakeStrand(pc->GetExecutor()), link, m.session_id);
      s->OnDone([weak = weak_from_this(), where, id = m.session_id] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        auto it = self->peers.find(where);
        if (it == self->peers.end()) return;
        it->second.sessions.erase(id);
        if (it->second.sessions.empty()) self->peers.erase(it);
      });
      peer.sessions.emplace(m.session_id, s);
      fresh = true;
    } else if (peer.sessions.empty()) {
      peers.erase(where);
    }
  }
  if (!s) {
    AnswerUnknown(*link, m);
    return;
  }
  if (!fresh) {
    s->Input(opened->segment);
    return;
  }
  link->received.fetch_add(opened->segment.payload.size(), std::memory_order_relaxed);
  s->Accept(opened->segment.payload);
  s->Start(&tasks);
  tasks.Spawn(s->GetExecutor(), UntilStopped(on_session(s, link->username), stopped), "mieru session");
}

}  // namespace

Task<void> ServeDatagrams(net::PacketConnPtr pc, std::shared_ptr<const ServerSettings> settings, OnSession on_session) {
  auto state = std::make_shared<UdpServerState>();
  WidenBuffers(pc);
  state->pc = pc;
  state->settings = std::move(settings);
  state->on_session = std::move(on_session);
  state->out = std::make_shared<Outbox>(pc);
  state->out->Start(&state->tasks);
  std::vector<std::byte> buf(kReceiveBuffer);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    state->Dispatch(std::span(buf).first(r.n), r.from);
  }
  state->stopped.Set();
  std::unordered_map<std::string, UdpPeer> gone;
  {
    std::lock_guard lock(state->mu);
    gone.swap(state->peers);
  }
  for (auto& [where, peer] : gone) {
    for (auto& [id, s] : peer.sessions) s->Abort();
  }
  gone.clear();
  state->out->Close();
  co_await state->tasks.Wait();
}

}  // namespace ferrox::transport::mieru
