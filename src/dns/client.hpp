// The upstream DNS client interface: one server as the resolver sees it (`dnsClient`), its configured
// form (`NameServer`), the construction of clients from configured servers (`transform`), the
// per-domain policies that pick clients, and `batchExchange`, the parallel query of a group of
// clients that the resolver, the system client and the DHCP client all use.
//
// Clients are shared by several resolvers and called from many tasks at once: every operation may
// be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "component/dnsmsg/message.hpp"
#include "component/trie/domain.hpp"
#include "constant/adapters.hpp"
#include "constant/rule.hpp"
#include "context/context.hpp"

namespace ferrox::component::resolver {
class Resolver;
}

namespace ferrox::dns {

using component::dnsmsg::Message;
using context::ContextPtr;

// One upstream DNS server.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // The text naming the server in logs ("udp://1.1.1.1:53", "tls://[::1]:853", …). May refresh
  // state of clients whose servers are discovered (system, DHCP).
  virtual std::string Address() = 0;
  // Sends `msg` and returns the answer. The message is the client's own copy: a client may change
  // it and even return it as the answer.
  virtual Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) = 0;
  // Drops pooled connections so that the next exchange opens new ones; nothing for clients
  // without a pool.
  virtual void ResetConnection() = 0;
  // True for a client that answers by itself without asking a server (a fixed response code):
  // a batch takes its answer at once instead of racing the other servers.
  virtual bool AnswersLocally() const { return false; }
};
using DnsClientPtr = std::shared_ptr<dnsClient>;
using DnsClients = std::vector<DnsClientPtr>;

// One configured upstream, filled by the configuration from a name-server URL.
struct NameServer {
  // "tls", "https", "quic", "dhcp", "system", "rcode"; anything else is plain DNS ("" for UDP,
  // "tcp" for TCP).
  std::string Net;
  // host:port for network servers; the interface name for "dhcp"; the reply-code name for
  // "rcode"; the full URL for "https"; empty for "system".
  std::string Addr;
  // A fixed outbound that carries the DNS traffic (set by tunnelling adapters); may be null.
  constant::ProxyAdapterPtr ProxyAdapter;
  // "RULES" routes by the rules, a proxy's name goes through it, another name binds the socket to
  // that interface, empty dials directly.
  std::string ProxyName;
  // Per-server parameters; a switch is on only when its value is exactly "true".
  std::map<std::string, std::string> Params;
  // DNS over HTTPS tries HTTP/3 as well.
  bool PreferH3 = false;

  // Field by field; proxy adapters compare equal only when both are absent or both are the same
  // object (adapters of different objects cannot be compared and count as different).
  bool Equal(const NameServer& other) const;
};

// Parameter keys read by the clients.
inline constexpr std::string_view kParamECS = "ecs";
inline constexpr std::string_view kParamECSOverride = "ecs-override";
inline constexpr std::string_view kParamDisableIPv4 = "disable-ipv4";
inline constexpr std::string_view kParamDisableIPv6 = "disable-ipv6";
inline constexpr std::string_view kParamDisableQtypePrefix = "disable-qtype-";
inline constexpr std::string_view kParamSkipCertVerify = "skip-cert-verify";
inline constexpr std::string_view kParamH3 = "h3";
inline constexpr std::string_view kParamDisableReuse = "disable-reuse";

// True when `key` is present with the value "true" exactly.
bool ParamSwitch(const std::map<std::string, std::string>& params, std::string_view key);

// One client per entry, in order, each wrapped by the client-subnet and then the disabled-types
// wrapper when its parameters ask for them. `r` resolves the servers' own host names (null for the
// default resolver's clients). Never fails.
DnsClients transform(const std::vector<NameServer>& servers, std::shared_ptr<component::resolver::Resolver> r);

// The client of a "system" entry. The system client lives with the resolver; it installs its
// constructor here at start-up. Until one is installed, "system" entries fail every exchange.
using SystemClientFactory = std::function<DnsClientPtr()>;
void SetSystemClientFactory(SystemClientFactory f);

struct BatchAnswer {
  Message msg;
  bool cache = true;  // false for a fixed reply code
};

// Asks every client in parallel under the DNS time-out and returns the first good answer (SERVFAIL
// and REFUSED count as failures). An unwrapped fixed-reply-code client in the list answers at once,
// uncacheable. Without any success: "all DNS requests failed", or
// "all DNS requests failed, first error: <error>" wrapping the first failure.
Task<Result<BatchAnswer>> batchExchange(ContextPtr ctx, DnsClients clients, Message msg);

// Picks the clients for a domain; an empty list means no match. Shared read-only.
class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  virtual DnsClients Match(std::string_view domain) const = 0;
};
using DnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

class domainTriePolicy final : public dnsPolicy {
 public:
  explicit domainTriePolicy(std::shared_ptr<const component::trie::DomainTrie<DnsClients>> trie)
      : trie_(std::move(trie)) {}
  DnsClients Match(std::string_view domain) const override;

 private:
  std::shared_ptr<const component::trie::DomainTrie<DnsClients>> trie_;
};

class domainMatcherPolicy final : public dnsPolicy {
 public:
  domainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> matcher, DnsClients clients)
      : matcher_(std::move(matcher)), dnsClients_(std::move(clients)) {}
  DnsClients Match(std::string_view domain) const override;

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  DnsClients dnsClients_;
};

}  // namespace ferrox::dns
