#include "tunnel/tunnel.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace ferrox::tunnel {

namespace resolver = component::resolver;
using common::net::BufferedConn;

namespace {

// The read deadline that ends a waiting first-byte peek at once.
common::net::Deadline Now() { return common::net::Deadline::At(GetClock().Monotonic()); }

constexpr Duration kPeekWait = std::chrono::milliseconds(200);

}  // namespace

// ---- the TCP road

Task<void> Tunnel::HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  co_await HandleTCP(BufferedConn::New(std::move(conn)), std::move(metadata));
}

Task<void> Tunnel::HandleTCP(std::shared_ptr<BufferedConn> conn, constant::MetadataPtr metadata) {
  if (!IsHandle(metadata->Type)) {
    conn->Close();
    co_return;
  }
  struct CloseInbound {
    BufferedConn& c;
    ~CloseInbound() { c.Close(); }
  } close_inbound{*conn};

  constant::Metadata& md = *metadata;
  if (!md.Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataDebugText(md));
    co_return;
  }
  FixMetadata(md);
  Error pre_handle = PreHandleMetadata(md);
  if (pre_handle) log::Debugln("[Metadata PreHandle] error: {}", pre_handle.Message());

  conn->ResetPeeked();
  if (auto sniffer = sniffer_.load(std::memory_order_acquire); IsSniffing() && sniffer && sniffer->Enable()) {
    if (co_await sniffer->TCPSniff(conn, md)) pre_handle = {};
  }
  if (pre_handle) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                 md.SourceDetail(), md.RemoteAddress());
    co_return;
  }

  // The first-byte peek: bytes that arrive within 200 ms can travel with an outbound's handshake.
  auto peek_mu = std::make_shared<common::runtime::AsyncMutex>();
  if (!conn->Peeked() && peek_mu->TryLock()) {
    common::runtime::Spawn(
        conn->GetExecutor(),
        [](std::shared_ptr<BufferedConn> c, std::shared_ptr<common::runtime::AsyncMutex> mu) -> Task<void> {
          c->SetReadDeadline(common::net::DeadlineAfter(kPeekWait));
          co_await c->Peek(1);
          c->SetReadDeadline(common::net::kNoDeadline);
          mu->Unlock();
        }(conn, peek_mu),
        "first-byte peek");
  }

  auto route = co_await ResolveMetadata(metadata);
  if (!route) {
    log::Warnln("[Metadata] parse failed: {}", route.error().Message());
    co_return;
  }
  const constant::ProxyPtr proxy = route->proxy;
  const constant::Rule* rule = route->rule.get();

  // Hosts rewrite: dial the table's address while logs and the tracker keep the name.
  constant::MetadataPtr dial_md = metadata;
  if (!md.Host.empty()) {
    auto hit = resolver::ActiveHosts.Load().Search(md.Host, false);
    if (hit.found) {
      if (auto ip = hit.value->RandIP()) {
        auto enhancer = resolver::ActiveEnhancer.Load();
        if (!(enhancer && enhancer->IsFakeIP(*ip))) {
          md.DstIP = *ip;
          md.DNSMode = constant::DNSMode::kHosts;
          if (ip->IsValid()) {
            dial_md = md.Clone();
            dial_md->Host.clear();
          }
        }
      }
    }
  }

  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDialTimeout);
  int64_t pre_uploaded = 0;
  std::function<Task<Result<constant::ConnPtr>>(context::ContextPtr)> attempt =
      [&](context::ContextPtr c) -> Task<Result<constant::ConnPtr>> {
    auto dialed = co_await proxy->DialContext(c, dial_md);
    if (!dialed) co_return dialed.error();
    constant::ConnPtr out = std::move(*dialed);
    if (!common::net::NeedHandshake(out.get())) co_return out;
    Error err;
    {
      auto guard = co_await peek_mu->ScopedLock();
      auto [early, peek_err] = co_await conn->Peek(conn->Buffered());
      IoResult w = co_await out->Write(early);
      if (w.err) {
        err = w.err;
      } else {
        pre_uploaded = static_cast<int64_t>(w.n);
        co_await conn->Discard(w.n);
      }
    }
    const constant::Chain chain = out->Chains();
    if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return out;
    if (err) {
      out->Close();
      co_return err;
    }
    co_return out;
  };
  auto dialed = co_await Retry<constant::ConnPtr>(
      ctx, attempt, [&](const Error& err) { LogMetadataErr(md, rule, *proxy, err); });
  if (!dialed) {
    cancel();
    // An inbound that can tell its client that the request failed (a multiplexed stream) does so.
    for (common::net::ConnPtr c = conn; c; c = c->Upstream()) {
      if (c->HandshakeFailure(dialed.error())) break;
    }
    co_return;
  }

  LogMetadata(*this, md, rule, **dialed);
  auto tracker = statistic::NewTCPTracker(*dialed, *manager_, metadata, rule, pre_uploaded, 0, true);

  conn->SetReadDeadline(Now());
  {
    auto guard = co_await peek_mu->ScopedLock();
    conn->SetReadDeadline(common::net::kNoDeadline);
    co_await common::net::Relay(conn, tracker);
  }
  tracker->Close();
  cancel();
}

}  // namespace ferrox::tunnel
