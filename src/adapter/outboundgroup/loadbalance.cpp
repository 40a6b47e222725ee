/*
 * Turns a strategy name into a picking function and sends a group's connections through the member
 * it picks. NewLoadBalance builds the function from the test URL and stores it in the group; every
 * dial, datagram session or query then passes the current member list and the connection's
 * metadata to it through pick. Hash picks depend on the destination key, while the round-robin
 * index and the sticky cache live inside their functions, so each group made here has its own.
 */
#include "adapter/outboundgroup/loadbalance.hpp"

#include <libpsl.h>

#include "base/clock.hpp"
#include "common/json/writer.hpp"
#include "common/lru/lrucache.hpp"
#include "common/maphash/maphash.hpp"

namespace ferrox::adapter::outboundgroup {

namespace {

constexpr int64_t kStickyAge = 600;  // seconds
constexpr int64_t kStickySize = 1000;
constexpr int kHashTries = 5;
constexpr int kStickyTries = 4;

// One seed serves the whole process: equal texts must give equal keys on every call, or consistent
// and sticky picks would wander.
uint64_t MapHash(std::string_view text) {
  static const common::maphash::Seed seed = common::maphash::MakeSeed();
  return common::maphash::Comparable(seed, text);
}

// The registrable domain from the built-in public-suffix list; "" when there is none (the host
// is itself a public suffix, or not a domain).
std::string RegistrableDomain(const std::string& host) {
  const char* d = psl_registrable_domain(psl_builtin(), host.c_str());
  return d == nullptr ? std::string() : std::string(d);
}

}  // namespace

std::string getKey(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (common::net::IPAddr::TryParse(m.Host)) return m.Host;
    if (std::string domain = RegistrableDomain(m.Host); !domain.empty()) return domain;
  }
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata& m) {
  return (m.SrcIP.IsValid() ? m.SrcIP.String() : std::string()) + getKey(m);
}

// Each round advances the generator and jumps j forward; b keeps the last position below n. The
// divisor is at most 2^31, so j always exceeds b and the loop ends. With key 0 the state becomes
// 1, the shifted value 0 and j 2147483648, past any int n, so the bucket is 0. Growing n by one
// moves only about 1/(n+1) of the keys, all into the new bucket.
int jumpHash(uint64_t key, int n) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < n) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int>(b);
}

StrategyFn strategyConsistentHashing(std::string url) {
  return [url = std::move(url)](const std::vector<ProxyPtr>& members, const constant::Metadata& m, bool) {
    const uint64_t key = MapHash(getKey(m));
    const int n = static_cast<int>(members.size());
    for (int t = 0; t < kHashTries; ++t) {
      // Later tries hash key+1 to key+4, so destinations of a dead member scatter over the others
      // before the scan below sends the rest to the first live one. Nothing random enters, so the
      // same list and health give the same member.
      const ProxyPtr& p = members[jumpHash(key + t, n)];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : members) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return members.front();
  };
}

StrategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  // The state sits behind a shared pointer because std::function copies its callable: copies must
  // advance one common index.
  return [url = std::move(url), state = std::make_shared<State>()](const std::vector<ProxyPtr>& members,
                                                                    const constant::Metadata&, bool touch) {
    std::lock_guard lock(state->mu);
    const size_t n = members.size();
    ProxyPtr picked;
    // Starting at n means that when no member is alive the advance is a whole turn and leaves the
    // position unchanged.
    size_t looked = n;
    for (size_t i = 0; i < n; ++i) {
      const ProxyPtr& p = members[(state->idx + i) % n];
      if (p->AliveForTestUrl(url)) {
        picked = p;
        looked = i + 1;
        break;
      }
    }
    if (!picked) picked = members.front();
    // The next search starts just after the picked member. With four members, index 3 dead and 0
    // alive, looked is 2 and the index becomes (3+2)%4 = 1. Calls without touch only peek and use
    // up no turn.
    if (touch) state->idx = (state->idx + looked) % n;
    return picked;
  };
}

StrategyFn strategyStickySessions(std::string url) {
  using Cache = common::lru::LruCache<uint64_t, int>;
  auto cache = std::make_shared<Cache>(common::lru::WithAge(kStickyAge), common::lru::WithSize(kStickySize));
  return [url = std::move(url), cache](const std::vector<ProxyPtr>& members, const constant::Metadata& m, bool) {
    const uint64_t key = MapHash(getKeyWithSrcAndDst(m));
    const int n = static_cast<int>(members.size());
    // The clock reading makes each draw differ, so a new pair, or one whose member died, is not
    // tied to one bucket.
    const auto draw = [&] { return jumpHash(key + static_cast<uint64_t>(GetClock().Now().UnixNano()), n); };
    auto [cached, found] = cache->Get(key);
    // The cache holds positions, not members; after the list shrinks, a stored position may lie
    // beyond its end and counts as a miss.
    const bool hit = found && cached < n;
    const int start = hit ? cached : draw();
    int idx = start;
    for (int i = 0; i < kStickyTries; ++i) {
      const ProxyPtr& p = members[idx];
      if (p->AliveForTestUrl(url)) {
        // A hit is not stored again, so an entry lives its age from when it was stored.
        if (!(hit && idx == start)) cache->Set(key, idx);
        return p;
      }
      idx = draw();
    }
    // Position 0 is remembered even though no probe succeeded, so the pair's next pick begins at
    // the first member instead of a fresh draw.
    cache->Set(key, 0);
    return members.front();
  };
}

LoadBalance::LoadBalance(GroupBaseOption base, GroupFilters filters, bool disable_udp, StrategyFn strategy,
                         std::string test_url, std::string expected_status)
    : GroupBase(std::move(base), std::move(filters)),
      disable_udp_(disable_udp),
      strategy_(std::move(strategy)),
      test_url_(std::move(test_url)),
      expected_status_(std::move(expected_status)) {}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const std::string& strategy) {
  StrategyFn fn;
  if (strategy == "consistent-hashing") {
    fn = strategyConsistentHashing(opt.URL);
  } else if (strategy == "round-robin") {
    fn = strategyRoundRobin(opt.URL);
  } else if (strategy == "sticky-sessions") {
    fn = strategyStickySessions(opt.URL);
  } else {
    return Error::Format("unsupported strategy: {}", strategy);
  }
  GroupBaseOption base = BaseOptionOf(opt, constant::AdapterType::kLoadBalance, std::move(providers));
  auto filters = CompileGroupFilters(base);
  if (!filters) return filters.error();
  return std::make_shared<LoadBalance>(std::move(base), std::move(*filters), opt.DisableUDP, std::move(fn), opt.URL,
                                       opt.ExpectedStatus);
}

ProxyPtr LoadBalance::pick(const constant::Metadata& m, bool touch) const {
  // The strategies index the list and call front() unchecked, relying on GetProxies never
  // returning an empty one.
  return strategy_(GetProxies(touch), m, touch);
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) { return pick(m, touch); }

// Asks without touch, so under round robin the question does not consume a turn.
bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const { return pick(m, false)->IsL3Protocol(m); }

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(context::ContextPtr ctx, constant::MetadataPtr m) {
  // The pick reads the metadata and must come before m is moved into DialThrough.
  ProxyPtr member = pick(*m, true);
  CheckFn check = BaseCheck();
  co_return co_await DialThrough(std::move(member), std::move(ctx), std::move(m), std::move(check));
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(context::ContextPtr ctx,
                                                                       constant::MetadataPtr m) {
  ProxyPtr member = pick(*m, true);
  CheckFn none;
  co_return co_await ListenThrough(std::move(member), std::move(ctx), std::move(m), std::move(none));
}

Result<std::string> LoadBalance::MarshalJSON() const {
  return GroupJSON({{"testUrl", common::json::Marshal(test_url_)},
                    {"expectedStatus", common::json::Marshal(expected_status_)}});
}

}  // namespace ferrox::adapter::outboundgroup
