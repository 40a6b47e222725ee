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

constexpr uint32_t kHostsTTL = 10;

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

std::string QuestionHost(const Message& msg) {
  if (msg.question.empty()) return {};
  std::string_view name = msg.question.front().name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

void SetReply(Message& m, const Message& request, uint8_t rcode) {
  m.header.id = request.header.id;
  m.header.opcode = request.header.opcode;
  if (request.header.opcode == 0) {
    m.header.recursion_desired = request.header.recursion_desired;
    m.header.checking_disabled = request.header.checking_disabled;
  }
  m.header.response = true;
  m.header.rcode = rcode;
  if (request.question.empty()) {
    m.question.clear();
  } else {
    m.question.assign(1, request.question.front());
  }
}

Middleware withHosts(std::shared_ptr<MappingCache> mapping) {
  return [mapping](Handler next) -> Handler {
    return [mapping, next](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      const auto& q = r.question.front();
      if (!isIPRequest(q)) co_return co_await next(std::move(ctx), std::move(r));
      std::string host = QuestionHost(r);
      bool is_addr = q.qtype == dnsmsg::type::kA || q.qtype == dnsmsg::type::kAAAA;
      auto hit = component::resolver::ActiveHosts.Load().Search(host, !is_addr);
      if (hit.found && hit.value) {
        Message msg = r;
        if (q.qtype == dnsmsg::type::kCNAME) {
          msg.answer.push_back(CnameRecord(q.name, hit.value->Domain + "."));
        } else {
          bool want4 = q.qtype == dnsmsg::type::kA;
          for (const auto& ip : hit.value->IPs) {
            if (ip.Is4() != want4) continue;
            msg.answer.push_back(AddressRecord(q.name, ip, kHostsTTL));
            if (mapping) mapping->SetWithExpire(ip, host, ExpiryIn(kHostsTTL));
          }
        }
        ctx->SetType(std::string(context::kDNSTypeHost));
        SetReply(msg, r, dnsmsg::rcode::kSuccess);
        msg.header.authoritative = true;
        msg.header.recursion_available = true;
        co_return msg;
      }
      if (hit.value && hit.value->IsDomain) {
        Message alias = r;
        std::string target = hit.value->Domain + ".";
        alias.question.front().name = target;
        auto reply = co_await next(ctx, std::move(alias));
        if (!reply) co_return reply;
        reply->header.id = r.header.id;
        reply->question = r.question;
        reply->answer.insert(reply->answer.begin(), CnameRecord(q.name, target));
        co_return reply;
      }
      co_return co_await next(std::move(ctx), std::move(r));
    };
  };
}

Middleware withFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper, component::fakeip::PoolPtr pool,
                      component::fakeip::PoolPtr pool6, int ttl) {
  return [=](Handler next) -> Handler {
    return [=](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      std::string host = QuestionHost(r);
      if (skipper) {
        bool skip = co_await skipper->ShouldSkipped(host);
        if (skip) co_return co_await next(std::move(ctx), std::move(r));
      }
      const auto& q = r.question.front();
      IPAddr ip;
      switch (q.qtype) {
        case dnsmsg::type::kA:
          if (!pool) co_return handleMsgWithEmptyAnswer(r);
          ip = pool->Lookup(host);
          break;
        case dnsmsg::type::kAAAA:
          if (!pool6) co_return handleMsgWithEmptyAnswer(r);
          ip = pool6->Lookup(host);
          break;
        case dnsmsg::type::kSVCB:
        case dnsmsg::type::kHTTPS:
          co_return handleMsgWithEmptyAnswer(r);
        default:
          co_return co_await next(std::move(ctx), std::move(r));
      }
      Message msg = r;
      msg.answer.assign(1, AddressRecord(q.name, ip, 0));
      ctx->SetType(std::string(context::kDNSTypeFakeIP));
      setMsgTTL(msg, static_cast<uint32_t>(ttl));
      SetReply(msg, r, dnsmsg::rcode::kSuccess);
      msg.header.authoritative = true;
      msg.header.recursion_available = true;
      co_return msg;
    };
  };
}

Middleware withMapping(std::shared_ptr<MappingCache> mapping) {
  return [mapping](Handler next) -> Handler {
    return [mapping, next](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
      if (!isIPRequest(r.question.front())) co_return co_await next(std::move(ctx), std::move(r));
      std::string host = QuestionHost(r);
      auto reply = co_await next(std::move(ctx), std::move(r));
      if (!reply) co_return reply.error();
      for (const auto& rr : reply->answer) {
        IPAddr ip;
        if (const auto* a = std::get_if<dnsmsg::AData>(&rr.data)) {
          ip = IPAddr::V4(a->addr);
        } else if (const auto* aaaa = std::get_if<dnsmsg::AAAAData>(&rr.data)) {
          ip = IPAddr::V6(aaaa->addr).Unmap();
        } else {
          continue;
        }
        int64_t ttl = rr.ttl == 0 ? 1 : rr.ttl;
        if (ip.IsValid() && ip.IsGlobalUnicast()) mapping->SetWithExpire(ip, host, ExpiryIn(ttl));
      }
      co_return reply;
    };
  };
}

Handler withResolver(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6) {
  return [resolver, ipv6](context::DNSContextPtr ctx, Message r) -> Task<Result<Message>> {
    ctx->SetType(std::string(context::kDNSTypeRaw));
    const auto& q = r.question.front();
    if (!ipv6 && q.qtype == dnsmsg::type::kAAAA) co_return handleMsgWithEmptyAnswer(r);
    auto exctx = context::WithValue(ctx->Context(), ctx);
    auto reply = co_await resolver->ExchangeContext(exctx, r);
    if (!reply) {
      log::Debugln("[DNS Server] Exchange {} failed: {}",
                   fmt::format("{}\t{}\t{}", q.name, dnsmsg::ClassString(q.qclass), dnsmsg::TypeString(q.qtype)),
                   reply.error());
      co_return reply;
    }
    uint8_t rcode = reply->header.rcode;
    SetReply(*reply, r, rcode);
    reply->header.authoritative = true;
    co_return reply;
  };
}

Handler compose(const std::vector<Middleware>& middlewares, Handler inner) {
  Handler h = std::move(inner);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Handler newHandler(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6,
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

Handler newHandler(const std::shared_ptr<Resolvers>& resolvers, const std::shared_ptr<ResolverEnhancer>& enhancer) {
  bool ipv6 = resolvers && resolvers->Resolver && resolvers->Resolver->IPv6();
  return newHandler(resolvers, ipv6, enhancer);
}

Task<Result<Message>> Service::ServeMsg(context::ContextPtr ctx, Message msg) {
  if (msg.question.empty()) co_return Error::New("at least one question is required");
  auto dctx = context::NewDNSContext(std::move(ctx));
  co_return co_await handler_(std::move(dctx), std::move(msg));
}

}  // namespace ferrox::dns
