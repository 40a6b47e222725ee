// The server: one datagram connection demultiplexed by connection ID, Initials admitted within
// bounds.
#include "component/ca/keypair_pem.hpp"
#include "log/log.hpp"
#include "transport/quic/endpoint_detail.hpp"
#include "transport/quic/engine_tls.hpp"

namespace ferrox::transport::quic {

Server::Server(Private, PacketConnPtr pc, ServerOptions options)
    : strand_(common::runtime::MakeStrand(pc->GetExecutor())),
      pc_(std::move(pc)),
      options_(std::move(options)),
      wake_accept_(strand_, asio::steady_timer::time_point::max()) {}

Server::~Server() = default;

Result<void> Server::UseCurrentCertificate() {
  auto pair = options_.certificate ? options_.certificate() : nullptr;
  if (pair && pair != pair_) {
    pair_ = pair;  // tried once: a pair that fails here is not tried again
    auto pem = TRY(component::ca::EncodeKeyPairPem(*pair));
    options_.cert_chain_pem = std::move(pem.chain);
    options_.key_pem = std::move(pem.key);
  } else if (cred_ || engine_config_) {
    return {};
  }
  return LoadCredentials();
}

Result<std::shared_ptr<Server>> Server::Listen(PacketConnPtr pc, ServerOptions options) {
  auto s = std::make_shared<Server>(Private{}, std::move(pc), std::move(options));
  TRY_VOID(s->UseCurrentCertificate());
  TRY_VOID(s->InitTickets());
  EnlargeReceiveBuffer(s->pc_);
  common::runtime::Spawn(s->strand_, s->ReadLoop(s), "quic server");
  return s;
}

Task<void> Server::ReadLoop(std::shared_ptr<Server> self) {
  std::vector<std::byte> buf(65536);
  while (!closed_) {
    auto r = co_await pc_->ReadSegments(buf);
    // As the client's reader: onto the strand, and a turn for the writers.
    co_await asio::post(strand_, asio::use_awaitable);
    if (closed_) break;
    if (r.err && r.n == 0) {
      if (r.err.IsClosed()) {
        // Closed beneath us: no connection comes any more, and Accept says so.
        read_error_ = Error::Wrap("quic: read", r.err);
        wake_accept_.cancel();
        break;
      }
      continue;
    }
    // One clock reading for the datagrams of one read.
    const auto now = static_cast<uint64_t>(GetClock().Monotonic().count());
    ForEachSegment(std::span(buf.data(), r.n), r.segment, [&](std::span<const std::byte> pkt) {
      Dispatch(pkt, r.from, now);
      return !closed_;
    });
  }
}

void Server::Dispatch(std::span<const std::byte> pkt, const Addr& from, uint64_t now) {
  // ngtcp2 asserts on an empty datagram rather than rejecting it.
  if (pkt.empty()) return;
  const auto* data = reinterpret_cast<const uint8_t*>(pkt.data());
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, pkt.size(), kCidLen);
  if (rv != 0) return;  // malformed, or a version we do not speak: dropped
  if (auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      it != by_cid_.end()) {
    auto c = it->second;
    // A client keeps its address through the handshake; packets for a half-open connection from
    // elsewhere are someone else's.
    if (!c->handshake_done_ && !(from == c->remote_)) return;
    c->Receive(pkt, from, now);
    return;
  }
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, pkt.size()) != 0) return;
  // Handshakes in progress are bounded per source address and in all: a flood of Initials from
  // one place costs us at most that many half-open connections, the rest is dropped.
  const std::string ip = IpKey(from);
  size_t& from_ip = half_open_[ip];
  if (from_ip >= options_.max_half_open_per_ip || half_open_total_ >= options_.max_half_open) {
    if (from_ip == 0) half_open_.erase(ip);
    return;
  }
  std::array<uint8_t, kCidLen> scid;
  RandomBytes(scid);
  // A pair that does not load keeps the one in use.
  if (auto r = UseCurrentCertificate(); !r) log::Warnln("[QUIC] certificate reload failed: {}", r.error().Message());
  auto c = std::make_shared<Connection>(Connection::Private{}, strand_, pc_, pc_->LocalAddr(), from, true);
  c->owner_ = this;  // (its ticket key and replay check are the server's)
  if (auto r = c->InitServer(options_, &hd, cred_, scid, engine_config_); !r) return;
  c->half_open_ip_ = ip;
  ++from_ip;
  ++half_open_total_;
  for (auto& k : c->cids_) by_cid_[k] = c;
  // Initials the client repeats still carry the destination it chose.
  const auto odcid = CidKey(hd.dcid.data, hd.dcid.datalen);
  by_cid_[odcid] = c;
  c->cids_.push_back(odcid);
  // A first packet ngtcp2 discarded leaves the connection without keys: nothing to keep.
  if (!c->Receive(pkt, from)) return;
  if (!c->read_any_) {
    c->Terminate(Error::New("quic: first packet discarded"));
    return;
  }
  common::runtime::Spawn(strand_, c->WriteLoop(c), "quic writer");
  if (options_.accept_early && !c->handed_out_ && !c->closed_) {
    c->handed_out_ = true;
    ready_.push_back(c);
    wake_accept_.cancel();
  }
}

void Server::Established(const ConnectionPtr& c) {
  if (!c->half_open_ip_.empty()) {
    if (auto it = half_open_.find(c->half_open_ip_); it != half_open_.end() && --it->second == 0) half_open_.erase(it);
    --half_open_total_;
    c->half_open_ip_.clear();
  }
  if (c->handed_out_) return;
  c->handed_out_ = true;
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
    if (auto it = by_cid_.find(k); it != by_cid_.end() && it->second.get() == c) by_cid_.erase(it);
  }
  c->owner_ = nullptr;
}

Task<Result<ConnectionPtr>> Server::Accept() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(
      strand_,
      [self]() -> Task<Result<ConnectionPtr>> {
        for (;;) {
          while (!self->ready_.empty()) {
            auto c = self->ready_.front();
            self->ready_.pop_front();
            if (!c->closed_) co_return c;
          }
          if (self->closed_) co_return Error::Closed();
          if (self->read_error_) co_return self->read_error_;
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
    std::vector<ConnectionPtr> all;
    for (auto& [k, c] : self->by_cid_) all.push_back(c);
    for (auto& c : all) c->Close();
    self->wake_accept_.cancel();
    self->pc_->Close();
  });
}

}  // namespace ferrox::transport::quic
