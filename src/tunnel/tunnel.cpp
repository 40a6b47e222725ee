#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/text.hpp"
#include "common/maphash/maphash.hpp"
#include "common/net/capability.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/resolver/host_value.hpp"
#include "component/resolver/resolver.hpp"
#include "log/log.hpp"
#include "tunnel/nat.hpp"
#include "tunnel/road.hpp"
#include "tunnel/statistic/tracker.hpp"

namespace ferrox::tunnel {

namespace resolver = component::resolver;
using common::net::BufferedConn;

// ---- texts

namespace {

struct ProcessLookup {
  FindProcessNameFunc find_process;
  FindPackageNameFunc find_package;
};

std::atomic<std::shared_ptr<const ProcessLookup>>& ProcessLookupSlot() {
  static std::atomic<std::shared_ptr<const ProcessLookup>> slot;
  return slot;
}

Task<Result<ProcessOwner>> FindProcessName(std::string network, common::net::IPAddr ip, uint16_t port) {
  auto lookup = ProcessLookupSlot().load(std::memory_order_acquire);
  if (!lookup || !lookup->find_process) co_return Error::New("no support", ErrorKind::kNoSupport);
  co_return co_await lookup->find_process(std::move(network), ip, port);
}

Result<std::string> FindPackageName(const ProcessOwner& owner) {
  auto lookup = ProcessLookupSlot().load(std::memory_order_acquire);
  if (!lookup || !lookup->find_package) return Error::New("no support", ErrorKind::kNoSupport);
  return lookup->find_package(owner);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The read deadline that ends a waiting first-byte peek at once.
common::net::Deadline Now() { return common::net::Deadline::At(GetClock().Monotonic()); }

constexpr Duration kPeekWait = std::chrono::milliseconds(200);
constexpr size_t kWorkerQueueSize = 64;

}  // namespace

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::kSuspend:
      return "suspend";
    case TunnelStatus::kInner:
      return "inner";
    case TunnelStatus::kRunning:
      return "running";
  }
  return "Unknown";
}

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::kGlobal:
      return "global";
    case TunnelMode::kRule:
      return "rule";
    case TunnelMode::kDirect:
      return "direct";
  }
  return "Unknown";
}

Result<TunnelMode> ParseTunnelMode(std::string_view text) {
  const std::string t = ToLowerASCII(text);
  if (t == "global") return TunnelMode::kGlobal;
  if (t == "rule") return TunnelMode::kRule;
  if (t == "direct") return TunnelMode::kDirect;
  return Error::New("invalid mode");
}

std::string_view String(FindProcessMode m) {
  switch (m) {
    case FindProcessMode::kAlways:
      return "always";
    case FindProcessMode::kOff:
      return "off";
    default:
      return "strict";
  }
}

Result<FindProcessMode> ParseFindProcessMode(std::string_view text) {
  const std::string t = ToLowerASCII(text);
  if (t == "strict") return FindProcessMode::kStrict;
  if (t == "always") return FindProcessMode::kAlways;
  if (t == "off") return FindProcessMode::kOff;
  return Error::New("invalid find process mode");
}

void SetProcessLookup(FindProcessNameFunc find_process, FindPackageNameFunc find_package) {
  ProcessLookupSlot().store(std::make_shared<const ProcessLookup>(
                                ProcessLookup{std::move(find_process), std::move(find_package)}),
                            std::memory_order_release);
}

bool HasProcessLookup() {
  auto lookup = ProcessLookupSlot().load(std::memory_order_acquire);
  return lookup && lookup->find_process;
}

// ---- the UDP workers

class Tunnel::UdpWorkers {
 public:
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, constant::PacketAdapterPtr)>;

  UdpWorkers(Tunnel& tunnel, size_t n) : seed_(common::maphash::MakeSeed()), shared_(std::make_shared<Shared>()) {
    for (size_t i = 0; i < n; ++i) {
      shared_->queues.push_back(std::make_unique<Channel>(common::runtime::IoExecutor(), kWorkerQueueSize));
    }
    for (size_t i = 0; i < n; ++i) {
      common::runtime::Spawn(shared_->queues[i]->get_executor(), Run(tunnel.weak_from_this(), shared_, i),
                             "udp worker");
    }
  }
  // The workers own the queues with us: a worker between two receives still
  // holds them after the tunnel is gone and sees the close on its next one.
  ~UdpWorkers() {
    for (auto& q : shared_->queues) q->close();
  }

  // Queues without waiting; a full queue drops the datagram.
  void Put(const constant::PacketAdapterPtr& packet) {
    auto& queues = shared_->queues;
    Channel& q = *queues[common::maphash::Comparable(seed_, packet->Key()) % queues.size()];
    shared_->queued.fetch_add(1, std::memory_order_relaxed);
    if (!q.try_send(boost::system::error_code{}, packet)) {
      shared_->queued.fetch_sub(1, std::memory_order_relaxed);
      packet->Drop();
    }
  }
  int64_t Queued() const { return shared_->queued.load(std::memory_order_relaxed); }

 private:
  struct Shared {
    std::vector<std::unique_ptr<Channel>> queues;
    std::atomic<int64_t> queued{0};
  };

  static Task<void> Run(std::weak_ptr<Tunnel> weak, std::shared_ptr<Shared> shared, size_t index) {
    Channel& q = *shared->queues[index];
    for (;;) {
      auto [ec, packet] = co_await q.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      shared->queued.fetch_sub(1, std::memory_order_relaxed);
      auto tunnel = weak.lock();
      if (!tunnel) {
        packet->Drop();
        co_return;
      }
      co_await tunnel->HandleUDPConn(std::move(packet));
    }
  }

  common::maphash::Seed seed_;
  std::shared_ptr<Shared> shared_;
};

// ---- state

Tunnel::Tunnel(statistic::Manager& manager)
    : manager_(&manager),
      proxies_(std::make_shared<const ProxyTable>()),
      providers_(std::make_shared<const ProxyProviderTable>()),
      rules_(std::make_shared<const RuleList>()),
      sub_rules_(std::make_shared<const SubRuleTable>()),
      rule_providers_(std::make_shared<const RuleProviderTable>()),
      rule_update_(std::make_unique<common::utils::Callback<constant::provider::RuleProviderPtr>>()),
      nat_(std::make_shared<Table>()) {}

Tunnel::~Tunnel() = default;

void Tunnel::UpdateProxies(ProxyTable proxies, ProxyProviderTable providers) {
  std::lock_guard lock(write_mu_);
  proxies_.store(std::make_shared<const ProxyTable>(std::move(proxies)), std::memory_order_release);
  providers_.store(std::make_shared<const ProxyProviderTable>(std::move(providers)), std::memory_order_release);
}

void Tunnel::UpdateRules(RuleList rules, SubRuleTable sub_rules, RuleProviderTable rule_providers) {
  std::lock_guard lock(write_mu_);
  rules_.store(std::make_shared<const RuleList>(std::move(rules)), std::memory_order_release);
  rule_providers_.store(std::make_shared<const RuleProviderTable>(std::move(rule_providers)),
                        std::memory_order_release);
  sub_rules_.store(std::make_shared<const SubRuleTable>(std::move(sub_rules)), std::memory_order_release);
}

void Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  std::lock_guard lock(write_mu_);
  const bool on = dispatcher && dispatcher->Enable();
  sniffer_.store(std::move(dispatcher), std::memory_order_release);
  sniffing_.store(on, std::memory_order_release);
}

void Tunnel::SetSniffing(bool on) {
  std::lock_guard lock(write_mu_);
  auto dispatcher = sniffer_.load(std::memory_order_acquire);
  if (dispatcher && dispatcher->Enable()) sniffing_.store(on, std::memory_order_release);
}

ProxyTable Tunnel::ProxiesWithProviders() const {
  ProxyTable all = *Proxies();
  for (const auto& [name, provider] : *ProxyProviders()) {
    for (const auto& proxy : provider->Proxies()) all[proxy->Name()] = proxy;
  }
  return all;
}

constant::ProxyPtr Tunnel::FindProxy(std::string_view name) const {
  auto table = Proxies();
  auto it = table->find(std::string(name));
  return it == table->end() ? nullptr : it->second;
}

std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const { return *ProxyProviders(); }

std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return *rule_providers_.load(std::memory_order_acquire);
}

common::utils::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() { return *rule_update_; }

bool Tunnel::IsHandle(constant::Type type) const {
  const TunnelStatus s = Status();
  return s == TunnelStatus::kRunning || (s == TunnelStatus::kInner && type == constant::Type::kInner);
}

int64_t Tunnel::QueuedDatagrams() const { return workers_ ? workers_->Queued() : 0; }

const TunnelPtr& Default() {
  static const TunnelPtr tunnel = std::make_shared<Tunnel>();
  return tunnel;
}

// ---- proxy selection

std::shared_ptr<const RuleList> Tunnel::GetRules(const constant::Metadata& metadata) const {
  auto subs = SubRules();
  if (auto it = subs->find(metadata.SpecialRules); it != subs->end()) {
    log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
    return std::shared_ptr<const RuleList>(subs, &it->second);
  }
  log::Debugln("[Rule] use default rules");
  return Rules();
}

Task<Route> Tunnel::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) {
  // The walk keeps the tables it started with; a table replaced meanwhile serves later records.
  auto rules = GetRules(metadata);
  auto proxies = Proxies();
  for (const auto& rule : *rules) {
    constant::RuleMatch m = co_await rule->Match(metadata, helper);
    if (!m.matched) continue;
    auto it = proxies->find(m.adapter);
    if (it == proxies->end()) continue;
    const constant::ProxyPtr& target = it->second;
    bool pass = false;
    for (constant::ProxyPtr cur = target; cur; cur = cur->Unwrap(metadata, false)) {
      if (cur->Type() == constant::AdapterType::kPass) {
        pass = true;
        break;
      }
    }
    if (pass) {
      log::Debugln("{} match Pass rule", target->Name());
      continue;
    }
    if (metadata.NetWork == constant::NetWork::kUDP && !target->SupportUDP()) {
      log::Debugln("{} UDP is not supported", target->Name());
      continue;
    }
    co_return Route{target, rule};
  }
  auto it = proxies->find("DIRECT");
  co_return Route{it == proxies->end() ? nullptr : it->second, nullptr};
}

Task<Result<Route>> Tunnel::ResolveMetadata(constant::MetadataPtr metadata) {
  if (!metadata->SpecialProxy.empty()) {
    auto proxy = FindProxy(metadata->SpecialProxy);
    if (!proxy) co_return Error::Format("proxy {} not found", metadata->SpecialProxy);
    co_return Route{proxy, nullptr};
  }

  struct Flags {
    bool resolved = false;
    bool process_pending = true;
  };
  auto flags = std::make_shared<Flags>();
  flags->process_pending = metadata->Type != constant::Type::kInner;
  if (!metadata->Host.empty()) {
    auto hit = resolver::ActiveHosts.Load().Search(metadata->Host, false);
    if (hit.found) {
      if (auto ip = hit.value->RandIP()) {
        metadata->DstIP = *ip;
        flags->resolved = true;
      }
    }
  }

  constant::RuleMatchHelper helper;
  helper.ResolveIP = [metadata, flags]() -> Task<void> {
    if (flags->resolved || metadata->Host.empty() || metadata->DstIP.IsValid()) co_return;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, resolver::ActiveResolver.Load());
    cancel();
    if (!ip) {
      log::Debugln("[DNS] resolve {} error: {}", metadata->Host, ip.error().Message());
    } else {
      log::Debugln("[DNS] {} --> {}", metadata->Host, ip->String());
      metadata->DstIP = *ip;
    }
    flags->resolved = true;
  };
  auto find_process = [metadata, flags]() -> Task<void> {
    if (!flags->process_pending) co_return;
    flags->process_pending = false;
    std::string network(constant::String(metadata->NetWork));
    auto owner = co_await FindProcessName(std::move(network), metadata->SrcIP, metadata->SrcPort);
    if (!owner) {
      log::Debugln("[Process] find process error for {}: {}", metadata->String(), owner.error().Message());
      co_return;
    }
    metadata->Process = BaseName(owner->path);
    metadata->ProcessPath = owner->path;
    metadata->Uid = owner->uid;
    if (auto package = FindPackageName(*owner)) metadata->Process = *package;
  };
  switch (GetFindProcessMode()) {
    case FindProcessMode::kAlways:
      co_await find_process();
      break;
    case FindProcessMode::kOff:
      break;
    default:
      helper.FindProcess = find_process;
      break;
  }

  const char* fixed = nullptr;
  switch (Mode()) {
    case TunnelMode::kGlobal:
      fixed = "GLOBAL";
      break;
    case TunnelMode::kDirect:
      fixed = "DIRECT";
      break;
    default:
      break;
  }
  Route route;
  if (fixed != nullptr) {
    route.proxy = FindProxy(fixed);
  } else {
    route = co_await Match(*metadata, helper);
  }
  if (!route.proxy) co_return Error::Format("proxy {} not found", fixed != nullptr ? fixed : "DIRECT");
  co_return route;
}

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

// ---- the UDP road

void Tunnel::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  std::call_once(udp_once_, [this] {
    common::runtime::Start();
    workers_ = std::make_unique<UdpWorkers>(*this, std::max<size_t>(4, common::runtime::IoThreads()));
  });
  workers_->Put(constant::NewPacketAdapter(std::move(packet), std::move(metadata)));
}

Task<void> Tunnel::HandleUDPConn(constant::PacketAdapterPtr packet) {
  constant::Metadata& md = *packet->Metadata();
  if (!IsHandle(md.Type)) {
    packet->Drop();
    co_return;
  }
  if (!md.Valid()) {
    log::Warnln("[Metadata] not valid: {}", MetadataDebugText(md));
    packet->Drop();
    co_return;
  }
  FixMetadata(md);
  if (Error err = PreHandleMetadata(*md.Clone())) {
    log::Debugln("[Metadata PreHandle] error: {}", err.Message());
    packet->Drop();
    co_return;
  }
  const Executor ex = co_await asio::this_coro::executor;
  auto [sender, loaded] = nat_->GetOrCreate(packet->Key(), [&]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr s = std::make_shared<PacketSender>(ex);
    if (auto sniffer = sniffer_.load(std::memory_order_acquire); IsSniffing() && sniffer && sniffer->Enable()) {
      s = sniffer->UDPSniff(packet, std::move(s));
    }
    return s;
  });
  if (!loaded) common::runtime::Spawn(RunSession(sender, packet, packet->Key()), "udp session");
  co_await sender->SendWait(std::move(packet));
}

namespace {

Task<void> HandleUDPToLocal(std::shared_ptr<WriteBackProxy> write_back, constant::PacketConnPtr conn,
                            constant::PacketSenderPtr sender, std::string key, common::net::AddrPort fallback,
                            constant::NatTablePtr nat) {
  for (;;) {
    conn->SetReadDeadline(common::net::DeadlineAfter(kUDPTimeout));
    auto r = co_await conn->WaitReadFrom();
    if (r.err) break;
    common::net::AddrPort source = fallback;
    if (r.addr.IsEmpty()) {
      log::Warnln("[UDP] reply without a source address, using {} instead; this may be caused by a wrongly "
                  "implemented server",
                  fallback.String());
    } else if (const common::net::AddrPort* ap = r.addr.IP()) {
      source = *ap;
    } else {
      log::Warnln("[UDP] reply source {} of kind {} is not a UDP address, using {} instead; this may be caused by "
                  "a wrongly implemented server",
                  r.addr.String(), r.addr.Network(), fallback.String());
    }
    const common::net::IPAddr ip = sender->RestoreReadFrom(source.addr.Unmap()).Unmap();
    // Named, not a temporary of the co_await expression: g++ 12 mishandles those in coroutines.
    const common::net::Addr reply_from = common::net::Addr::Udp({ip, source.port});
    IoResult w = co_await write_back->WriteBack(r.data, reply_from);
    r.put.reset();
    if (w.err) break;
  }
  sender->Close();
  conn->Close();
  nat->Delete(key);
}

}  // namespace

Task<void> Tunnel::RunSession(constant::PacketSenderPtr sender, constant::PacketAdapterPtr first, std::string key) {
  auto fail = [&] {
    sender->Close();
    nat_->Delete(key);
  };
  constant::MetadataPtr md = first->Metadata()->Clone();
  if (Error err = co_await sender->DoSniff(*md)) {
    log::Warnln("[UDP] DoSniff error: {}", err.Message());
    fail();
    co_return;
  }
  PreHandleMetadata(*md);
  auto route = co_await ResolveMetadata(md);
  if (!route) {
    log::Warnln("[UDP] Parse metadata failed: {}", route.error().Message());
    fail();
    co_return;
  }
  const constant::ProxyPtr proxy = route->proxy;
  const constant::Rule* rule = route->rule.get();
  const constant::MetadataPtr dial_md = md->Pure();

  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDialTimeout);
  auto pc = co_await Retry<constant::PacketConnPtr>(
      ctx, [&](context::ContextPtr c) { return proxy->ListenPacketContext(std::move(c), dial_md); },
      [&](const Error& err) { LogMetadataErr(*md, rule, *proxy, err); });
  cancel();
  if (!pc) {
    fail();
    co_return;
  }
  LogMetadata(*this, *md, rule, **pc);
  auto tracker = statistic::NewUDPTracker(*pc, *manager_, md, rule, 0, 0, true);
  sender->AddMapping(*first->Metadata(), *dial_md);
  auto write_back = NewWriteBackProxy(first);
  const common::net::AddrPort fallback{dial_md->DstIP.Unmap(), dial_md->DstPort};
  common::runtime::Spawn(HandleUDPToLocal(write_back, tracker, sender, key, fallback, nat_), "udp reply");
  co_await sender->Process(tracker, write_back);
}

}  // namespace ferrox::tunnel
