// The DNS service's handler chain: the hosts table, fake-IP answers, recording of answered
// addresses, then the resolver. Each link answers or hands the query (or a changed copy) inward.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/dnsmsg/message.hpp"
#include "component/resolver/resolver.hpp"
#include "context/dns.hpp"
#include "dns/enhancer.hpp"
#include "dns/resolver.hpp"

namespace ferrox::dns {

using Handler = std::function<Task<Result<component::dnsmsg::Message>>(context::DNSContextPtr, component::dnsmsg::Message)>;
// The reply when a link has it at hand (the hosts table, a fake address, the answer cache) and can
// give it without waiting; no value sends the query down the full chain.
using Shortcut = std::function<std::optional<component::dnsmsg::Message>(const component::dnsmsg::Message&)>;

// A handler chain with its shortcut (empty when no link has one). A reply from the shortcut is the
// one the chain would give for the query at that moment.
struct Chain {
  Handler serve;
  Shortcut now;

  Task<Result<component::dnsmsg::Message>> operator()(context::DNSContextPtr ctx,
                                                       component::dnsmsg::Message r) const {
    return serve(std::move(ctx), std::move(r));
  }
};
using Middleware = std::function<Chain(Chain)>;

Middleware withHosts(std::shared_ptr<MappingCache> mapping);
Middleware withFakeIP(std::shared_ptr<const component::fakeip::Skipper> skipper, component::fakeip::PoolPtr pool,
                      component::fakeip::PoolPtr pool6, int ttl);
Middleware withMapping(std::shared_ptr<MappingCache> mapping);
// `ipv6`: the resolver's IPv6 switch; off, AAAA questions are answered empty. The shortcut answers
// from the cache of one of our own resolvers.
Chain withResolver(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6);

// Wraps `inner` in `middlewares`, the first listed outermost.
Chain compose(const std::vector<Middleware>& middlewares, Chain inner);
Chain newHandler(std::shared_ptr<component::resolver::Resolver> resolver, bool ipv6,
                 const std::shared_ptr<ResolverEnhancer>& enhancer);
// The same for a configuration's resolvers, with the main resolver's IPv6 switch.
Chain newHandler(const std::shared_ptr<Resolvers>& resolvers, const std::shared_ptr<ResolverEnhancer>& enhancer);

// The question's host: its name without trailing dots.
std::string QuestionHost(const component::dnsmsg::Message& msg);
// Makes `m` a reply to `request` with `rcode`: id, opcode, for a standard query the RD and CD
// bits, the response flag and the request's first question.
void SetReply(component::dnsmsg::Message& m, const component::dnsmsg::Message& request, uint8_t rcode);

class Service : public component::resolver::Service {
 public:
  explicit Service(Handler handler) : chain_{std::move(handler), {}} {}
  explicit Service(Chain chain) : chain_(std::move(chain)) {}
  // "at least one question is required" for a query without a question.
  Task<Result<component::dnsmsg::Message>> ServeMsg(context::ContextPtr ctx, component::dnsmsg::Message msg) override;
  // The reply ServeMsg would give, when the chain has it at hand; no value when it must wait.
  std::optional<component::dnsmsg::Message> ServeNow(const component::dnsmsg::Message& msg) const;

 private:
  Chain chain_;
};

}  // namespace ferrox::dns
