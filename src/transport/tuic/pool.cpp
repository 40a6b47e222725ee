/*
 * Spreads TUIC requests over a growing set of clients, with TCP and UDP kept apart. DialContext
 * and ListenPacket ask GetClient for the client with the fewest open streams, and when that one
 * reports ErrTooManyOpenStreams they retry once on a client made by NewClient. Both lists are
 * guarded by mu_, which is held for list work and never across a co_await. Idle clients are swept
 * in GetClient, so none is dropped while no requests arrive.
 */
#include "transport/tuic/pool.hpp"

#include "common/net/early_conn.hpp"
#include "log/log.hpp"

namespace ferrox::transport::tuic {

namespace net = common::net;
using net::ConnPtr;
using net::PacketConnPtr;

namespace {

constexpr auto kIdleClient = std::chrono::minutes(30);

}  // namespace

PoolClient::PoolClient(ClientOptions options, DialFunc dial)
    : options_(std::make_shared<const ClientOptions>(std::move(options))), dial_(std::move(dial)) {
  log::Debugln("New TuicV{} PoolClient at {}", options_->version, fmt::ptr(this));
}

PoolClient::~PoolClient() {
  log::Debugln("Close Tuic PoolClient at {}", fmt::ptr(this));
  for (auto* list : {&tcp_, &udp_}) {
    for (auto& c : *list) {
      if (c) c->Close();
    }
  }
}

ClientPtr PoolClient::NewClient(bool udp) {
  auto c = Client::New(options_, udp, dial_);
  // Stamped before it enters the list: last_visited_ starts at 0, so a concurrent sweep could take
  // the new client for long idle.
  c->SetLastVisited(GetClock().Monotonic());
  std::lock_guard lock(mu_);
  (udp ? udp_ : tcp_).push_front(c);
  return c;
}

ClientPtr PoolClient::GetClient(bool udp) {
  ClientPtr chosen;
  {
    std::lock_guard lock(mu_);
    auto& list = udp ? udp_ : tcp_;
    for (auto it = list.begin(); it != list.end();) {
      if (!*it) {
        it = list.erase(it);
        continue;
      }
      // Strictly fewer, so on a tie the client nearer the front, the newer one, wins.
      if (!chosen || (*it)->OpenStreams() < chosen->OpenStreams()) chosen = *it;
      ++it;
    }
    const Duration now = GetClock().Monotonic();
    for (auto it = list.begin(); it != list.end();) {
      const auto& c = *it;
      if (c != chosen && c->OpenStreams() == 0 && now - c->LastVisited() > kIdleClient) {
        c->Close();
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  // NewClient locks mu_ itself, so it has to run after the scope above has released it.
  if (!chosen) return NewClient(udp);
  chosen->SetLastVisited(GetClock().Monotonic());
  return chosen;
}

size_t PoolClient::Clients(bool udp) const {
  std::lock_guard lock(mu_);
  return (udp ? udp_ : tcp_).size();
}

Task<Result<ConnPtr>> PoolClient::DialContext(context::ContextPtr ctx, const constant::Metadata& m) {
  auto r = co_await GetClient(false)->DialContext(ctx, m);
  if (!r && r.error().Is(ErrTooManyOpenStreams())) r = co_await NewClient(false)->DialContext(ctx, m);
  if (!r) co_return r.error();
  co_return ConnPtr(net::NewRefConn(std::move(*r), shared_from_this()));
}

Task<Result<PacketConnPtr>> PoolClient::ListenPacket(context::ContextPtr ctx) {
  auto r = co_await GetClient(true)->ListenPacket(ctx);
  if (!r && r.error().Is(ErrTooManyOpenStreams())) r = co_await NewClient(true)->ListenPacket(ctx);
  if (!r) co_return r.error();
  // The association keeps its client; the pool stays with the adapter that holds it.
  co_return std::move(*r);
}

}  // namespace ferrox::transport::tuic
