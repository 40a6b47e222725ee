/*
 * Answers DNS questions from a cache or from groups of upstream clients, and builds the resolvers
 * from a configuration. A question goes through ExchangeContext to CachedAnswer, and on a miss to
 * exchangeWithoutCache, which starts or joins the single-flight call for that question. The call
 * runs under its own timeout, picks the clients by policy, main group or fallback, and writes a
 * good answer to the cache, so the work outlives a caller that gives up. The address and ECH
 * lookups build a query and take the same path. NewResolver must finish wiring before lookups
 * start, since the client lists carry no lock.
 */
#include "dns/resolver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "common/runtime/runtime.hpp"
#include "common/utils/fastrand.hpp"
#include "dns/exchange.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace dnsmsg = component::dnsmsg;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// How long LookupIP waits for AAAA after the A lookup ends when no positive timeout is configured.
constexpr Duration kDefaultIPv6Wait = std::chrono::milliseconds(100);
constexpr uint32_t kMaxAttempts = 3;

// From the thread's small fast generator: a generator of the standard library kept per thread
// would hold 5 KB in every thread of the engine, most of which never ask a question.
uint16_t RandomID() { return static_cast<uint16_t>(common::utils::FastRand64()); }

// Turns "example.com." into "example.com", the form the policies and domain filters are matched
// with; the root name "." becomes empty, which callers treat as no match.
std::string TrimDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

bool IsCanceledOrExpired(const Error& e) {
  return e.Is(Error::DeadlineExceeded()) || e.Is(Error::Canceled());
}

// Clients already built, keyed by their name server, so that equal servers in different groups or
// policies share one client. It is needed only while NewResolver runs; the groups hold the clients
// afterwards.
struct ClientTable {
  std::shared_ptr<component::resolver::Resolver> resolver;
  std::vector<std::pair<NameServer, DnsClientPtr>> pairs;

  DnsClients Build(const std::vector<NameServer>& servers) {
    DnsClients out;
    out.reserve(servers.size());
    for (const auto& ns : servers) {
      DnsClientPtr found;
      for (const auto& [known, client] : pairs) {
        if (known.Equal(ns)) {
          found = client;
          break;
        }
      }
      if (!found) {
        // Servers are transformed one at a time to tie each client to its entry; front() relies on
        // one client coming back for the one server passed in.
        auto made = transform({ns}, resolver);
        found = made.front();
        pairs.emplace_back(ns, found);
      }
      out.push_back(found);
    }
    return out;
  }

  // Packs neighbouring domain patterns into one trie while keeping matchers in their place,
  // because matchPolicy takes the first policy that gives clients. Entries a, b, matcher m, c
  // become three policies: a trie of a and b, then m, then a trie of c.
  std::shared_ptr<const std::vector<DnsPolicyPtr>> Policies(const std::vector<Policy>& entries) {
    auto out = std::make_shared<std::vector<DnsPolicyPtr>>();
    std::shared_ptr<component::trie::DomainTrie<DnsClients>> trie;
    auto flush = [&] {
      if (!trie) return;
      trie->Optimize();
      out->push_back(std::make_shared<domainTriePolicy>(std::move(trie)));
      trie.reset();
    };
    for (const auto& p : entries) {
      if (p.Matcher) {
        // The patterns gathered so far come before this matcher, so their trie has to be pushed
        // first.
        flush();
        out->push_back(std::make_shared<domainMatcherPolicy>(p.Matcher, Build(p.NameServers)));
        continue;
      }
      if (!trie) trie = std::make_shared<component::trie::DomainTrie<DnsClients>>();
      (void)trie->Insert(p.Domain, Build(p.NameServers));  // a refused pattern is skipped
    }
    // Patterns after the last matcher are still in an open trie here and would be lost without
    // this.
    flush();
    return out;
  }
};

std::string FormatExpiry(const Time& t) {
  Time l = t.Local();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", l.Year(), l.Month(), l.Day(), l.Hour(), l.Minute(),
                     l.Second());
}

}  // namespace

// One single-flight exchange function: it keeps its attempt count across retries.
struct ExchangeCall : std::enable_shared_from_this<ExchangeCall> {
  std::shared_ptr<Resolver> r;
  Message msg;
  dnsmsg::Question q;
  std::string key;
  // Counts failed runs, not started ones. It lives in the call rather than in Run, so a retry of
  // the same call sees the earlier failures.
  std::atomic<uint32_t> attempts{0};

  Task<Result<Message>> Run() {
    auto self = shared_from_this();
    // Built on the background context, not a caller's: several callers may share this run, and one
    // of them leaving must not end it for the rest.
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
    Result<Message> out = Message{};
    bool cache = false;
    if (isIPRequest(q)) {
      auto ans = co_await r->ipExchange(ctx, msg);
      if (ans) {
        out = std::move(ans->msg);
        // Answers to IP requests are cached whichever group gave them; for other types the batch's
        // own cache flag decides.
        cache = true;
      } else {
        out = ans.error();
      }
    } else {
      DnsClients clients = r->matchPolicy(msg);
      if (clients.empty()) clients = r->main_;
      auto ans = co_await batchExchange(ctx, clients, msg);
      if (ans) {
        out = std::move(ans->msg);
        cache = ans->cache;
      } else {
        out = ans.error();
      }
    }
    cancel();
    if (!out) {
      attempts.fetch_add(1, std::memory_order_acq_rel);
    } else if (cache) {
      // Stored under the question's name, type and class, the same three values CachedAnswer looks
      // up.
      putMsgToCache(*r->cache_, q.name, q.qtype, q.qclass, *out);
    }
    co_return out;
  }
};

namespace {

using Chan = common::singleflight::Group<Message>::Chan;
using ChanPtr = common::singleflight::Group<Message>::ChanPtr;
using Delivered = common::singleflight::Result<Message>;

ChanPtr StartCall(common::singleflight::Group<Message>& group, const Executor& ex, const std::shared_ptr<ExchangeCall>& call) {
  return group.DoChan(ex, call->key, [call]() { return call->Run(); });
}

// One further attempt in the background when a failure was this caller's own; its result only
// reaches the cache.
void MaybeRetry(common::singleflight::Group<Message>& group, const Executor& ex,
                const std::shared_ptr<ExchangeCall>& call, const Delivered& d) {
  // After a first failure attempts is 1, below the limit of 3, so the same call runs again. The
  // returned channel is dropped, so nobody judges that second result and a failure there starts no
  // third run.
  if (d.Err && !d.Shared && call->attempts.load(std::memory_order_acquire) < kMaxAttempts) StartCall(group, ex, call);
}

// Waits in place of a caller that left, so a failed exchange still gets its retry. `keep` holds
// the resolver alive because `group` is a plain pointer into it.
Task<void> Monitor(std::shared_ptr<Resolver> keep, common::singleflight::Group<Message>* group,
                   std::shared_ptr<ExchangeCall> call, ChanPtr ch) {
  auto d = co_await common::singleflight::Receive<Message>(ch);
  auto ex = co_await asio::this_coro::executor;
  MaybeRetry(*group, ex, call, d);
}

}  // namespace

// The first policy in list order that yields clients wins. An empty result means no policy
// applies, and callers then go on to their default group.
DnsClients Resolver::matchPolicy(const Message& msg) const {
  if (!policy_ || policy_->empty() || msg.question.empty()) return {};
  std::string domain = TrimDots(msg.question.front().name);
  if (domain.empty()) return {};
  for (const auto& p : *policy_) {
    auto clients = p->Match(domain);
    if (!clients.empty()) return clients;
  }
  return {};
}

bool Resolver::shouldOnlyQueryFallback(const Message& msg) const {
  if (fallback_.empty() || fallbackDomainFilters_.empty() || msg.question.empty()) return false;
  std::string domain = TrimDots(msg.question.front().name);
  if (domain.empty()) return false;
  for (const auto& f : fallbackDomainFilters_) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

// Tries in order: a matching policy, the fallback alone for filtered domains, then the main group.
// The fallback is asked only after main has finished, so both draw on the same context deadline.
Task<Result<BatchAnswer>> Resolver::ipExchange(ContextPtr ctx, Message msg) {
  if (auto clients = matchPolicy(msg); !clients.empty()) co_return co_await batchExchange(ctx, clients, msg);
  if (shouldOnlyQueryFallback(msg)) co_return co_await batchExchange(ctx, fallback_, msg);
  auto main = co_await batchExchange(ctx, main_, msg);
  if (fallback_.empty()) co_return main;
  if (main) {
    auto ips = msgToIP(main->msg);
    bool filtered = false;
    for (const auto& ip : ips) {
      for (const auto& f : fallbackIPFilters_) {
        // One matching address is enough to drop the whole main answer: with two addresses of
        // which only the second matches, the fallback is asked and its result returned.
        if (f->MatchIp(ip)) {
          filtered = true;
          break;
        }
      }
      if (filtered) break;
    }
    // A main answer without addresses also goes to the fallback, as does a main failure.
    if (!ips.empty() && !filtered) co_return main;
  }
  co_return co_await batchExchange(ctx, fallback_, msg);
}

// Needs at least one question in `msg`, since front() is read unchecked; ExchangeContext tests
// this before calling.
Task<Result<Message>> Resolver::exchangeWithoutCache(ContextPtr ctx, Message msg) {
  auto call = std::make_shared<ExchangeCall>();
  call->r = shared_from_this();
  call->q = msg.question.front();
  call->key = QuestionString(call->q);
  // The message is moved last because the question and the key are taken from it. Its ID is not
  // part of the question, so queries differing only in ID can join one call.
  call->msg = std::move(msg);
  auto ex = co_await asio::this_coro::executor;
  ChanPtr ch = StartCall(group_, ex, call);

  Delivered d;
  auto done = ctx->Done();
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  // Whichever finishes first wins and the other wait is cancelled; cancelling the receive does not
  // stop the exchange itself.
  auto first = co_await (std::move(receive) || std::move(done));
  if (first.index() == 0) {
    auto& [ec, got] = std::get<0>(first);
    // A channel error is marked as shared, which keeps MaybeRetry from starting another run for
    // it.
    d = ec ? Delivered{Message{}, Error::FromCode(ec), true} : std::move(got);
  } else {
    // The caller stopped waiting; the exchange goes on and fills the cache.
    bool arrived = ch->try_receive([&](boost::system::error_code ec, Delivered got) {
      if (!ec) d = std::move(got);
    });
    // The answer may have landed just as the context ended; it is then used as usual. Otherwise
    // Monitor takes over the channel and the retry decision.
    if (!arrived) {
      auto self = shared_from_this();
      common::runtime::Spawn(ex, Monitor(self, &group_, call, ch), "dns exchange monitor");
      co_return ctx->Err();
    }
  }
  MaybeRetry(group_, ex, call, d);
  if (d.Err) co_return d.Err;
  co_return std::move(d.Val);  // a shared answer was copied into this caller's queue already
}

std::optional<Message> Resolver::CachedAnswer(const Message& msg) {
  if (msg.question.empty()) return std::nullopt;
  const auto& q = msg.question.front();
  auto [cached, expiry, found] = getMsgFromCache(*cache_, q.name, q.qtype, q.qclass);
  if (!found) return std::nullopt;
  // The level is tested first so that the answer and times are not formatted on every hit when
  // debug output is off.
  if (log::Level() <= log::LogLevel::kDebug) {
    log::Debugln("[DNS] cache hit {} --> {}, expire at {}", TrimDots(q.name), msgToLogString(cached),
                 FormatExpiry(expiry));
  }
  Time now = GetClock().Now();
  if (expiry.Before(now)) {
    setMsgTTL(cached, 1);
    refresh(msg);
  } else {
    // Never negative, as expired entries took the branch above, so the cast is sound. Part seconds
    // are cut: 59.9 seconds left gives 59.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(expiry.Sub(now)).count();
    updateMsgTTL(cached, static_cast<uint32_t>(left));
  }
  return std::move(cached);
}

// Calls exchangeWithoutCache directly, since a cache lookup would only find the expired entry
// again. The result is ignored because the run itself writes the cache.
void Resolver::refresh(Message msg) {
  common::runtime::Spawn(
      [](std::shared_ptr<Resolver> r, Message m) -> Task<void> {
        // The lambda captures nothing: the resolver and message are parameters, so they live in
        // the coroutine's frame after the lambda object is gone.
        auto [rctx, cancel] = context::WithTimeout(context::Context::Background(), kDnsTimeout);
        (void)co_await r->exchangeWithoutCache(rctx, std::move(m));
        cancel();
      }(shared_from_this(), std::move(msg)),
      "dns refresh");
}

Task<Result<Message>> Resolver::ExchangeContext(ContextPtr ctx, Message msg) {
  if (msg.question.empty()) co_return Error::New("should have one question at least");
  if (auto hit = CachedAnswer(msg)) co_return std::move(*hit);
  auto out = co_await exchangeWithoutCache(ctx, msg);
  // Only the caller's lack of time leads here, so the question is asked again under a fresh
  // timeout for the next caller to find cached. Other errors are just returned.
  if (!out && IsCanceledOrExpired(out.error())) refresh(std::move(msg));
  co_return out;
}

Task<Result<IPList>> Resolver::lookupIP(ContextPtr ctx, std::string host, uint16_t qtype) {
  if (auto ip = common::net::IPAddr::TryParse(host)) {
    common::net::IPAddr addr = ip->Unmap();
    if (qtype == dnsmsg::type::kA && addr.Is4()) co_return IPList{addr};
    if (qtype == dnsmsg::type::kAAAA && !addr.Is4()) co_return IPList{*ip};
    co_return component::resolver::ErrIPVersion();
  }
  Message query = dnsmsg::NewQuery(dnsmsg::Fqdn(host), qtype, RandomID());
  auto reply = co_await ExchangeContext(std::move(ctx), std::move(query));
  if (!reply) co_return reply.error();
  auto ips = msgToIP(*reply);
  if (ips.empty()) co_return component::resolver::ErrIPNotFound();
  co_return ips;
}

Task<Result<IPList>> Resolver::LookupIPv4(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::type::kA);
}

Task<Result<IPList>> Resolver::LookupIPv6(ContextPtr ctx, std::string host) {
  co_return co_await lookupIP(std::move(ctx), std::move(host), dnsmsg::type::kAAAA);
}

// Runs both lookups at once and lists IPv4 addresses before IPv6. AAAA gets a limited time counted
// from the end of the A lookup: with the 100 ms default, A at 30 ms and AAAA at 120 ms still gives
// both, while AAAA at 150 ms is left out.
Task<Result<IPList>> Resolver::LookupIP(ContextPtr ctx, std::string host) {
  using V6Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<IPList>)>;
  auto ex = co_await asio::this_coro::executor;
  // Room for one value lets the AAAA task deposit its result without a waiting receiver. Both
  // sides own the channel, so a late result still has somewhere to go.
  auto ch = std::make_shared<V6Chan>(ex, 1);
  auto self = shared_from_this();
  common::runtime::Spawn(
      ex,
      [](std::shared_ptr<Resolver> r, ContextPtr c, std::string h, std::shared_ptr<V6Chan> out) -> Task<void> {
        auto res = co_await r->lookupIP(std::move(c), std::move(h), dnsmsg::type::kAAAA);
        // An empty value reports a failed lookup, which ends the wait early instead of running out
        // the timer.
        std::optional<IPList> value;
        if (res) value = std::move(*res);
        out->try_send(boost::system::error_code{}, std::move(value));
      }(self, ctx, host, ch),
      "dns aaaa lookup");
  auto v4 = co_await lookupIP(ctx, host, dnsmsg::type::kA);
  Duration wait = ipv6Timeout_ > Duration::zero() ? ipv6Timeout_ : kDefaultIPv6Wait;
  auto receive = ch->async_receive(asio::as_tuple(asio::use_awaitable));
  auto timer = SleepFor(wait);
  auto first = co_await (std::move(receive) || std::move(timer));
  IPList out = v4 ? *v4 : IPList{};
  if (first.index() == 0) {
    auto& [ec, v6] = std::get<0>(first);
    if (!ec && v6) {
      out.insert(out.end(), v6->begin(), v6->end());
      co_return out;
    }
    if (!v4) co_return component::resolver::ErrIPNotFound();
  }
  co_return out;
}

Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(ContextPtr ctx, std::string host) {
  Message query = dnsmsg::NewQuery(dnsmsg::Fqdn(host), dnsmsg::type::kHTTPS, RandomID());
  auto reply = co_await ExchangeContext(std::move(ctx), std::move(query));
  if (!reply) co_return reply.error();
  for (const auto& rr : reply->answer) {
    // An answer may also hold other types, such as a CNAME leading to the HTTPS record. The first
    // record that carries an ECH configuration is used.
    if (rr.rrtype != dnsmsg::type::kHTTPS) continue;
    if (const auto* svcb = std::get_if<dnsmsg::SVCBData>(&rr.data)) {
      if (auto ech = svcb->ECHConfig()) co_return std::move(*ech);
    }
  }
  co_return Error::New("no ECH config found in DNS records");
}

void Resolver::ClearCache() { cache_->Clear(); }

void Resolver::ResetConnection() {
  for (const auto& c : main_) c->ResetConnection();
  for (const auto& c : fallback_) c->ResetConnection();
  // Goes one level deep: the default resolver is built without a default of its own.
  if (defaultResolver_) defaultResolver_->ResetConnection();
}

void Resolvers::ClearCache() {
  for (const auto& r : {Resolver, ProxyResolver, DirectResolver})
    if (r) r->ClearCache();
}

void Resolvers::ResetConnection() {
  for (const auto& r : {Resolver, ProxyResolver, DirectResolver})
    if (r) r->ResetConnection();
}

// The default resolver comes first because every client made through the table is given it as
// resolver. The main, proxy and direct resolvers each get their own cache but share clients for
// equal servers.
ResolversPtr NewResolver(const Config& config) {
  Duration v6wait = std::chrono::milliseconds(config.IPv6Timeout);
  // A resolver with its own cache; the default resolver alone keeps IPv6 off.
  auto make = [&](DnsClients main, bool ipv6) {
    auto r = std::shared_ptr<Resolver>(new Resolver());
    r->ipv6_ = ipv6;
    r->main_ = std::move(main);
    r->cache_ = newCache(config.CacheAlgorithm, config.CacheSize);
    r->ipv6Timeout_ = v6wait;
    return r;
  };
  // These clients are built outside the table and without a resolver, which ends the chain:
  // nothing stands behind the default servers.
  auto def = make(transform(config.Default, nullptr), false);

  ClientTable table{def, {}};
  auto r = make(table.Build(config.Main), config.IPv6);
  r->policy_ = table.Policies(config.Policy);
  r->defaultResolver_ = def;

  auto set = std::make_shared<Resolvers>();
  set->Resolver = r;
  if (!config.ProxyServer.empty()) {
    set->ProxyResolver = make(table.Build(config.ProxyServer), config.IPv6);
    set->ProxyResolver->policy_ = table.Policies(config.ProxyServerPolicy);
  }
  if (!config.DirectServer.empty()) {
    set->DirectResolver = make(table.Build(config.DirectServer), config.IPv6);
    // Shares the main resolver's policy list itself, so it must come after that list is built.
    if (config.DirectFollowPolicy) set->DirectResolver->policy_ = r->policy_;
  }
  if (!config.Fallback.empty()) {
    // Only the main resolver gets a fallback; in the others ipExchange returns the main group's
    // result as it is.
    r->fallback_ = table.Build(config.Fallback);
    r->fallbackIPFilters_ = config.FallbackIPFilter;
    r->fallbackDomainFilters_ = config.FallbackDomainFilter;
  }
  return set;
}

}  // namespace ferrox::dns
