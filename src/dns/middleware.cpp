/*
 * Builds the DNS service's answers from nested links, each wrapping the next one inward. A link
 * has two forms that must agree: `serve`, which may wait, and `now`, which answers at once or
 * yields no value. A query enters through Service, passes the hosts table, the fake-IP link and
 * the mapping link as configured, and ends at the resolver; replies come back outward through the
 * same links. The links share the enhancer's mapping cache, which ties answered addresses to host
 * names. They read the first question unchecked, so Service turns away messages without one.
 */
#include "dns/middleware.hpp"

#include "base/clock.hpp"
#include "component/resolver/host_value.hpp"
#include "context/context.hpp"
#include "dns/util.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace dnsmsg = component::dnsmsg;
using dnsmsg::Message;
using dnsmsg::RR;

namespace {

// Used both as the TTL of hosts answers and as the lifetime of the mappings they leave.
constexpr uint32_t kHostsTTL = 10;

// The record type follows the address family, not the question, so callers must pick an address
// that fits what was asked.
RR AddressRecord(const std::string& name, const IPAddr& ip, uint32_t ttl) {
  RR rr;
  rr.name = name;
  rr.rrclass = dnsmsg::kClassINET;
  rr.ttl = ttl;
  if (ip.Is4()) {
    rr.rrtype = dnsmsg::type::kA;
    rr.data = dnsmsg::AData{ip.As4Bytes()};
  } else {
    rr.rrtype = dnsmsg::type::kAAAA;
    rr.data = dnsmsg::AAAAData{ip.As16Bytes()};
  }
  return rr;
}

RR CnameRecord(const std::string& name, const std::string& target) {
  RR rr;
  rr.name = name;
  rr.rrtype = dnsmsg::type::kCNAME;
  rr.rrclass = dnsmsg::kClassINET;
  rr.ttl = kHostsTTL;
  rr.data = dnsmsg::NameData{target};
  return rr;
}

Time ExpiryIn(int64_t seconds) { return GetClock().Now().Add(Duration(std::chrono::seconds(seconds))); }

}  // namespace

// "example.com." gives "example.com"; the root name and a message without a question both give an
// empty string.
std::string QuestionHost(const Message& msg) {
  if (msg.question.empty()) return {};
  std::string_view name = msg.question.front().name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

void SetReply(Message& m, const Message& request, uint8_t rcode) {
  m.header.id = request.header.id;
  m.header.opcode = request.header.opcode;
  // For any other opcode, `m` keeps whatever RD and CD bits it already had.
  if (request.header.opcode == 0) {
    m.header.recursion_desired = request.header.recursion_desired;
    m.header.checking_disabled = request.header.checking_disabled;
  }
  m.header.response = true;
  m.header.rcode = rcode;
  if (request.question.empty()) {
    m.question.clear();
  } else {
    // Only the first question is kept, the one the links answer.
    m.question.assign(1, request.question.front());
  }
}

namespace {

// The hosts table's reply to an address or CNAME question whose name it holds.
Message HostsReply(const std::shared_ptr<MappingCache>& mapping, const Message& r, const std::string& host,
                   const component::resolver::HostValue& value) {
  const auto& q = r.question.front();
  // Starting from a copy of the request keeps the fields that SetReply does not touch.
  Message msg = r;
  if (q.qtype == dnsmsg::type::kCNAME) {
    msg.answer.push_back(CnameRecord(q.name, value.Domain + "."));
  } else {
    bool want4 = q.qtype == dnsmsg::type::kA;
    for (const auto& ip : value.IPs) {
      if (ip.Is4() != want4) continue;
      msg.answer.push_back(AddressRecord(q.name, ip, kHostsTTL));
      if (mapping) mapping->SetWithExpire(ip, host, ExpiryIn(kHostsTTL));
    }
  }
  SetReply(msg, r, dnsmsg::rcode::kSuccess);
  msg.header.authoritative = true;
  msg.header.recursion_available = true;
  return msg;
}

// The fake-IP reply: one address record for the asked name.
Message FakeReply(const Message& r, const IPAddr& ip, int ttl) {
  Message msg = r;
  // The record's own TTL of 0 is a placeholder; setMsgTTL puts in the configured one.
  msg.answer.assign(1, AddressRecord(r.question.front().name, ip, 0));
  setMsgTTL(msg, static_cast<uint32_t>(ttl));
  SetReply(msg, r, dnsmsg::rcode::kSuccess);
  msg.header.authoritative = true;
  msg.header.recursion_available = true;
  return msg;
}

// Records which host each global address of the reply belongs to.
void RecordMapping(MappingCache& mapping, const std::string& host, const Message& reply) {
  // Addresses are filed under the host that was asked, not under the record's name, so an address
  // reached through a CNAME still leads back to the asked host.
  for (const auto& rr : reply.answer) {
    IPAddr ip;
    if (const auto* a = std::get_if<dnsmsg::AData>(&rr.data)) {
      ip = IPAddr::V4(a->addr);
    } else if (const auto* aaaa = std::get_if<dnsmsg::AAAAData>(&rr.data)) {
      ip = IPAddr::V6(aaaa->addr).Unmap();
    } else {
      continue;
    }
    // A zero TTL is recorded as one second, so the expiry lies after the current time.
    int64_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
    if (ip.IsValid() && ip.IsGlobalUnicast()) mapping.SetWithExpire(ip, host, ExpiryIn(ttl));
  }
}

// The inner links' shortcut, when they have one.
std::optional<Message> Next(const Shortcut& next, const Message& r) {
  return next ? next(r) : std::nullopt;
}

// The resolver's reply made an answer to the request.
void ResolverReply(Message& reply, const Message& r) {
  // The code is read first and handed back to SetReply, so a resolver's NXDOMAIN, for example,
  // survives the rewrite.
  uint8_t rcode = reply.header.rcode;
  SetReply(reply, r, rcode);
  reply.header.authoritative = true;
}

// Our own resolver behind `resolver`, whose cache the shortcut can read; null for any other.
std::shared_ptr<Resolver> OwnResolver(const std::shared_ptr<component::resolver::Resolver>& resolver) {
  // A configuration's set is unwrapped to its main resolver; a plain Resolver is taken as it is.
  if (auto set = std::dynamic_pointer_cast<Resolvers>(resolver)) return set->Resolver;
  return std::dynamic_pointer_cast<Resolver>(resolver);
}

}  // namespace

// A lookup ends in one of three ways: a found entry is answered here, an entry that only names
// another domain sends that domain inward, and no entry passes the query on unchanged. `mapping`
// may be null, as in normal mode; hosts answers are then given without being recorded.
Middleware withHosts(std::shared_ptr<MappingCache> mapping) {
  return [mapping](Chain next) -> Chain {
    Handler serve = [mapping, next = next.serve](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      const auto& q = r.question.front();
      if (!isIPRequest(q)) co_return co_await next(std::move(ctx), std::move(r));
      std::string host = QuestionHost(r);
      bool is_addr = q.qtype == dnsmsg::type::kA || q.qtype == dnsmsg::type::kAAAA;
      auto hit = component::resolver::CurrentDns()->hosts.Search(host, !is_addr);
      if (hit.found && hit.value) {
        ctx->SetType(std::string(context::kDNSTypeHost));
        co_return HostsReply(mapping, r, host, *hit.value);
      }
      if (hit.value && hit.value->IsDomain) {
        // The inner links see only the target's name. If a.lan points to b.example, they are asked
        // for b.example. and the client receives a CNAME from a.lan. to b.example. followed by the
        // inner answers. The query is copied because `r` and `q` are needed again for the reply.
        Message alias = r;
        std::string target = hit.value->Domain + ".";
        alias.question.front().name = target;
        auto reply = co_await next(ctx, std::move(alias));
        if (!reply) co_return reply;
        // The client must find its own id and question in the reply, not those of the alias query.
        reply->header.id = r.header.id;
        reply->question = r.question;
        reply->answer.insert(reply->answer.begin(), CnameRecord(q.name, target));
        co_return reply;
      }
      co_return co_await next(std::move(ctx), std::move(r));
    };
    Shortcut now = [mapping, next = next.now](const Message& r) -> std::optional<Message> {
      const auto& q = r.question.front();
      if (!isIPRequest(q)) return Next(next, r);
      std::string host = QuestionHost(r);
      bool is_addr = q.qtype == dnsmsg::type::kA || q.qtype == dnsmsg::type::kAAAA;
      auto hit = component::resolver::CurrentDns()->hosts.Search(host, !is_addr);
      if (hit.found && hit.value) return HostsReply(mapping, r, host, *hit.value);
      if (hit.value && hit.value->IsDomain) return std::nullopt;  // the target is resolved in full
      return Next(next, r);
    };
    return Chain{std::move(serve), std::move(now)};
  };
}

// Answers address questions from the pools without asking the inner links, unless the filter
// exempts the host.
Middleware withFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper, component::fakeip::PoolPtr pool,
                      component::fakeip::PoolPtr pool6, int ttl) {
  return [=](Chain next) -> Chain {
    Handler serve = [=, next = next.serve](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      std::string host = QuestionHost(r);
      if (skipper) {
        // The filter comes before the question type, so an exempted host gets its real answers for
        // every type.
        bool skip = co_await skipper->ShouldSkipped(host);
        if (skip) co_return co_await next(std::move(ctx), std::move(r));
      }
      const auto& q = r.question.front();
      IPAddr ip;
      switch (q.qtype) {
        case dnsmsg::type::kA:
          // Without a pool for the family the answer is empty; passing the question on would
          // reveal the real address.
          if (!pool) co_return handleMsgWithEmptyAnswer(r);
          ip = pool->Lookup(host);
          break;
        case dnsmsg::type::kAAAA:
          if (!pool6) co_return handleMsgWithEmptyAnswer(r);
          ip = pool6->Lookup(host);
          break;
        case dnsmsg::type::kSVCB:
        // These records can carry address hints of their own, so they are answered empty rather
        // than passed inward. Other types, such as TXT or MX, go on to the next link.
        case dnsmsg::type::kHTTPS:
          co_return handleMsgWithEmptyAnswer(r);
        default:
          co_return co_await next(std::move(ctx), std::move(r));
      }
      ctx->SetType(std::string(context::kDNSTypeFakeIP));
      co_return FakeReply(r, ip, ttl);
    };
    // The filter may wait on rule sets: with one, every query takes the full chain.
    Shortcut now;
    if (!skipper) {
      now = [=, next = next.now](const Message& r) -> std::optional<Message> {
        const auto& q = r.question.front();
        switch (q.qtype) {
          case dnsmsg::type::kA:
            if (!pool) return handleMsgWithEmptyAnswer(r);
            return FakeReply(r, pool->Lookup(QuestionHost(r)), ttl);
          case dnsmsg::type::kAAAA:
            if (!pool6) return handleMsgWithEmptyAnswer(r);
            return FakeReply(r, pool6->Lookup(QuestionHost(r)), ttl);
          case dnsmsg::type::kSVCB:
          case dnsmsg::type::kHTTPS:
            return handleMsgWithEmptyAnswer(r);
          default:
            return Next(next, r);
        }
      };
    }
    return Chain{std::move(serve), std::move(now)};
  };
}

// Lets the inner links answer, then records the addresses in their reply. Unlike withHosts it
// needs a non-null cache, which the enhancer creates in every mode but normal.
Middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping](Chain next) -> Chain {
    Handler serve = [mapping, next = next.serve](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      if (!isIPRequest(r.question.front())) co_return co_await next(std::move(ctx), std::move(r));
      // Taken before `r` is moved into the inner link.
      std::string host = QuestionHost(r);
      auto reply = co_await next(std::move(ctx), std::move(r));
      if (!reply) co_return reply.error();
      RecordMapping(*mapping, host, *reply);
      co_return reply;
    };
    Shortcut now;
    // With no inner shortcut there is nothing to record from, so this link offers none either.
    if (next.now) {
      now = [mapping, next = next.now](const Message& r) -> std::optional<Message> {
        auto reply = next(r);
        if (reply && isIPRequest(r.question.front())) RecordMapping(*mapping, QuestionHost(r), *reply);
        return reply;
      };
    }
    return Chain{std::move(serve), std::move(now)};
  };
}

// The innermost link: it takes no `next` and hands the query to the resolver.
Chain withResolver(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6) {
  Handler serve = [resolver, ipv6](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
    ctx->SetType(std::string(context::kDNSTypeRaw));
    const auto& q = r.question.front();
    if (!ipv6 && q.qtype == dnsmsg::type::kAAAA) co_return handleMsgWithEmptyAnswer(r);
    // The DNS context travels inside the plain context, so code beneath the resolver can look it
    // up there.
    auto exctx = context::WithValue(ctx->Context(), ctx);
    // `r` is passed without a move because `q` refers into it and the reply is built from it
    // afterwards.
    auto reply = co_await resolver->ExchangeContext(exctx, r);
    if (!reply) {
      log::Debugln("[DNS Server] Exchange {} failed: {}",
                   fmt::format("{}\t{}\t{}", q.name, dnsmsg::ClassString(q.qclass), dnsmsg::TypeString(q.qtype)),
                   reply.error());
      co_return reply;
    }
    ResolverReply(*reply, r);
    co_return reply;
  };
  Shortcut now = [own = OwnResolver(resolver), ipv6](const Message& r) -> std::optional<Message> {
    if (!ipv6 && r.question.front().qtype == dnsmsg::type::kAAAA) return handleMsgWithEmptyAnswer(r);
    // A foreign resolver has no cache to read here, so its queries take the full chain; so does a
    // query the cache cannot answer.
    if (!own) return std::nullopt;
    auto reply = own->CachedAnswer(r);
    if (reply) ResolverReply(*reply, r);
    return reply;
  };
  return Chain{std::move(serve), std::move(now)};
}

Chain compose(const std::vector<Middleware>& middlewares, Chain inner) {
  Chain c = std::move(inner);
  // Wrapping runs from last to first: for hosts, fake-IP and mapping, the mapping link wraps the
  // resolver first and hosts ends up outermost, seeing each query before the others.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) c = (*it)(std::move(c));
  return c;
}

// The order matters. Hosts entries win over fake addresses, and mapping sits inside the fake-IP
// link, so it records only replies that came from the resolver; fake addresses are traced back
// through their pools instead. Fake-IP mode can have all three links, mapping mode has no fake-IP
// link, and normal mode has at most the hosts link. Without an enhancer the resolver stands alone.
Chain newHandler(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6,
                 const std::shared_ptr<ResolverEnhancer>& enhancer) {
  std::vector<Middleware> chain;
  if (enhancer) {
    if (enhancer->UseHosts()) chain.push_back(withHosts(enhancer->Mapping()));
    if (enhancer->Mode() == DNSMode::kFakeIP) {
      chain.push_back(withFakeIP(enhancer->FakeSkipper(), enhancer->FakePool(), enhancer->FakePool6(),
                                 enhancer->FakeIPTTL()));
    }
    if (enhancer->Mode() != DNSMode::kNormal) chain.push_back(withMapping(enhancer->Mapping()));
  }
  return compose(chain, withResolver(std::move(resolver), ipv6));
}

Chain newHandler(const std::shared_ptr<Resolvers>& resolvers, const std::shared_ptr<ResolverEnhancer>& enhancer) {
  bool ipv6 = resolvers && resolvers->Resolver && resolvers->Resolver->IPv6();
  // The whole set is passed as the resolver; OwnResolver later picks the main one out of it for
  // the cache shortcut.
  return newHandler(resolvers, ipv6, enhancer);
}

Task<Result<Message>> Service::ServeMsg(context::ContextPtr ctx, Message msg) {
  if (msg.question.empty()) co_return Error::New("at least one question is required");
  // Each query gets a fresh DNS context, on which the link that answers notes the kind of answer.
  auto dctx = context::NewDNSContext(std::move(ctx));
  co_return co_await chain_.serve(std::move(dctx), std::move(msg));
}

std::optional<Message> Service::ServeNow(const Message& msg) const {
  // No value covers both a message without a question and a chain without a shortcut; the caller
  // then goes to ServeMsg, which reports the missing question as an error.
  if (msg.question.empty() || !chain_.now) return std::nullopt;
  return chain_.now(msg);
}

}  // namespace ferrox::dns
