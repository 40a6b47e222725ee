#include "tunnel/tunnel.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/net/socket_relay.hpp"
#include "common/runtime/current.hpp"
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

constexpr Duration kPeekWait = std::chrono::milliseconds(200);
constexpr Duration kLateGrace = std::chrono::milliseconds(1);

}  // namespace

// ---- the TCP road

// Not a coroutine itself: a frame of its own would stay for the whole connection.
Task<void> Tunnel::HandleTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  return HandleTCP(BufferedConn::New(std::move(conn)), std::move(metadata), false);
}

Task<void> Tunnel::HandOffTCPConn(common::net::ConnPtr conn, constant::MetadataPtr metadata) {
  return HandleTCP(BufferedConn::New(std::move(conn)), std::move(metadata), true);
}

Task<void> Tunnel::HandleTCP(std::shared_ptr<BufferedConn> conn, constant::MetadataPtr metadata, bool hand_off) {
  if (!IsHandle(metadata->Type)) {
    conn->Close();
    co_return;
  }
  struct CloseInbound {
    BufferedConn* c;
    ~CloseInbound() {
      if (c != nullptr) c->Close();
    }
  } close_inbound{conn.get()};

  // The setup (routing, dialing, its retries) runs in a frame of its own that is gone before the
  // relay starts: an idle connection holds only what the copy needs.
  using TrackerPtr = std::shared_ptr<statistic::TCPTracker>;
  TrackerPtr tracker = co_await [&]() -> Task<TrackerPtr> {
    constant::Metadata& md = *metadata;
    if (!md.Valid()) {
      log::Warnln("[Metadata] not valid: {}", MetadataDebugText(md));
      co_return nullptr;
    }
    FixMetadata(md);
    Error pre_handle = PreHandleMetadata(md);
    if (pre_handle) log::Debugln("[Metadata PreHandle] error: {}", pre_handle.Message());

    conn->ResetPeeked();
    if (IsSniffing()) {
      if (auto sniffer = sniffer_.Load(); sniffer && sniffer->Enable()) {
        if (co_await sniffer->TCPSniff(conn, md)) pre_handle = {};
      }
    }
    if (pre_handle) {
      log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection {} --> {}, give up",
                   md.SourceDetail(), md.RemoteAddress());
      co_return nullptr;
    }

    // The first-byte wait: bytes that arrive within 200 ms of the start can travel with an outbound's
    // handshake. Only an outbound that needs a handshake waits for them, after its dial, so the
    // connections that need none spend no task or timer on it.
    const common::net::Deadline peek_until = common::net::DeadlineAfter(kPeekWait);

    auto route = co_await ResolveMetadata(metadata);
    if (!route) {
      log::Warnln("[Metadata] parse failed: {}", route.error().Message());
      co_return nullptr;
    }
    const constant::ProxyPtr& proxy = route->proxy;
    const constant::Rule* rule = route->rule.get();

    // Hosts rewrite: dial the table's address while logs and the tracker keep the name.
    constant::MetadataPtr dial_md = metadata;
    if (route->hosts_ip) {
      const common::net::IPAddr ip = *route->hosts_ip;
      auto enhancer = resolver::CurrentDns()->enhancer;
      if (!(enhancer && enhancer->IsFakeIP(ip))) {
        md.DstIP = ip;
        md.DNSMode = constant::DNSMode::kHosts;
        if (ip.IsValid()) {
          dial_md = md.Clone();
          dial_md->Host.clear();
        }
      }
    }

    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDialTimeout);
    int64_t pre_uploaded = 0;
    auto attempt = [&](context::ContextPtr c) -> Task<Result<constant::ConnPtr>> {
      auto dialed = co_await proxy->DialContext(c, dial_md);
      if (!dialed) co_return dialed.error();
      constant::ConnPtr out = std::move(*dialed);
      if (!common::net::NeedHandshake(out.get())) co_return out;
      Error err;
      if (!conn->Peeked() && conn->Buffered() == 0) {
        // After a slow dial the wait is over, but what the client sent meanwhile still goes along:
        // a read takes the bytes at hand when it starts, before its short deadline can pass.
        conn->SetReadDeadline(std::max(peek_until, common::net::DeadlineAfter(kLateGrace)));
        co_await conn->Peek(1);
        conn->SetReadDeadline(common::net::kNoDeadline);
      }
      auto [early, peek_err] = co_await conn->Peek(conn->Buffered());
      IoResult w = co_await out->Write(early);
      if (w.err) {
        err = w.err;
      } else {
        pre_uploaded = static_cast<int64_t>(w.n);
        co_await conn->Discard(w.n);
      }
      const constant::Chain chain = out->Chains();
      if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return out;
      if (err) {
        out->Close();
        co_return err;
      }
      co_return out;
    };
    auto out = co_await Retry<constant::ConnPtr>(
        ctx, attempt, [&](const Error& err) { LogMetadataErr(md, rule, *proxy, err); });
    cancel();  // the dial is over: nothing keeps its context (or its timer) for the connection's life
    if (!out) {
      // An inbound that can tell its client that the request failed (a multiplexed stream) does so.
      for (common::net::ConnPtr c = conn; c; c = c->Upstream()) {
        if (c->HandshakeFailure(out.error())) break;
      }
      co_return nullptr;
    }

    LogMetadata(*this, md, rule, **out);
    co_return statistic::NewTCPTracker(*out, *manager_, metadata, rule, pre_uploaded, 0, true);
  }();
  if (!tracker) co_return;

  // Between two sockets the relay needs no task: it closes both connections when it ends, and the
  // tracker's Close then takes the connection off the list, as below. A read-ahead buffer holding
  // nothing is left out: that relay reads the socket beneath it anyway.
  const common::net::ConnPtr inbound = conn->Buffered() == 0 ? conn->Upstream() : conn;
  // The relay runs on the loop beneath the session's strand: it then holds no strand, and its waits
  // on that loop's sockets need no executor of their own.
  if (hand_off && common::net::StartRelaySockets(inbound, tracker,
                                                 common::runtime::LoopBeneath(co_await asio::this_coro::executor),
                                                 [tracker] { tracker->Close(); })) {
    close_inbound.c = nullptr;
    co_return;
  }
  co_await common::net::Relay(conn, tracker);
  tracker->Close();
}

}  // namespace ferrox::tunnel
