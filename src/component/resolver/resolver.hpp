// The name-resolution interface of the engine: the interfaces through which the DNS subsystem is
// reached, the state that holds its current implementations, and the lookups themselves (hosts
// table first, then a usable resolver, then the system resolver).
//
// The state is written by the configuration task and read without locks by every connection task;
// it is a complete object, replaced atomically as a whole. Every lookup reads it once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/atomic/slot.hpp"
#include "common/net/netip.hpp"
#include "component/dnsmsg/message.hpp"
#include "component/resolver/host_value.hpp"

namespace ferrox::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace ferrox::context

namespace ferrox::component::resolver {

using common::net::IPAddr;
using context::ContextPtr;
using IPList = std::vector<IPAddr>;

// "couldn't find ip": a lookup produced no address; also ServeMsg with no service installed.
const Error& ErrIPNotFound();
// "ip version error": an IP literal of the wrong family was asked for.
const Error& ErrIPVersion();
// "ipv6 disabled": an IPv6 lookup while IPv6 is switched off.
const Error& ErrIPv6Disabled();

// A DNS resolver of the DNS subsystem. Lookups may be called from any task at once.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Empties the answer cache.
  virtual void ClearCache() = 0;
  // Sends one query and returns the reply.
  virtual Task<Result<dnsmsg::Message>> ExchangeContext(ContextPtr ctx, dnsmsg::Message msg) = 0;
  // True when the resolver is usable (it has at least one main upstream server). The sense is the
  // opposite of what the name suggests; callers use a resolver only when this answers true.
  virtual bool Invalid() const = 0;
  // Both families; an IP literal is returned as itself; no address is ErrIPNotFound.
  virtual Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) = 0;
  // IPv4 only; an IPv6 literal gives ErrIPVersion.
  virtual Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  // IPv6 only; an IPv4 literal gives ErrIPVersion.
  virtual Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
  // Drops the upstream connections so that the next query opens new ones.
  virtual void ResetConnection() = 0;
  // The ECH configuration list published in the name's HTTPS record.
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) = 0;
};

// The DNS server's handler chain, answering one client query.
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<dnsmsg::Message>> ServeMsg(ContextPtr ctx, dnsmsg::Message msg) = 0;
};

// Fake-IP and mapping services of the DNS subsystem.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  // The name a fake address or a recorded real address stands for.
  virtual std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual bool IsFakeBroadcastIP(const IPAddr& ip) const = 0;
  virtual bool IsFakeIP(const IPAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

using common::atomic::Slot;

// A Slot read on every dial that is empty in most configurations: its emptiness is read without
// the lock. A value stored before a read begins is seen by it.
template <typename T>
class SparseSlot {
 public:
  std::shared_ptr<T> Load() const {
    if (!held_.load(std::memory_order_acquire)) return nullptr;
    return slot_.Load();
  }
  void Store(std::shared_ptr<T> p) {
    std::lock_guard lock(writer_);  // keeps the flag in the order of the stores
    const bool held = p != nullptr;
    slot_.Store(std::move(p));
    held_.store(held, std::memory_order_release);
  }
  bool CompareAndSwap(const std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::lock_guard lock(writer_);
    const bool held = desired != nullptr;
    if (!slot_.CompareAndSwap(expected, std::move(desired))) return false;
    held_.store(held, std::memory_order_release);
    return true;
  }

 private:
  std::mutex writer_;
  std::atomic<bool> held_{false};
  Slot<T> slot_;
};

// What one DNS configuration puts in force. It is published whole with one store and read with one
// load, so a reader never sees a new resolver beside an old enhancer, service or hosts table.
struct DnsState {
  // The main resolver; empty while DNS is off.
  std::shared_ptr<Resolver> resolver;
  // Asked by every dial for proxy server names, and by the direct outbound; empty while DNS is off.
  std::shared_ptr<Resolver> proxy_server_lookup;
  std::shared_ptr<Resolver> direct_lookup;
  std::shared_ptr<Enhancer> enhancer;
  // The DNS server's handler chain over `resolver` and `enhancer`.
  std::shared_ptr<Service> service;
  Hosts hosts;
};
using DnsStatePtr = std::shared_ptr<const DnsState>;

// The state in force; never empty (an empty state before the first configuration).
DnsStatePtr CurrentDns();
// Puts `state` in force for every reader at once.
void PublishDns(DnsStatePtr state);

// Filled by the DNS subsystem during start-up, before any lookup runs, and never emptied.
extern Slot<Resolver> SystemResolver;

// Lookups through the hosts table, then `r` when it is usable, else the system resolver.
Task<Result<IPList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
Task<Result<IPList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
Task<Result<IPList>> LookupIPWithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
// What LookupIPWithResolver (family 0), LookupIPv4WithResolver (4) or LookupIPv6WithResolver (6)
// answer for the text of `ip`, when that is known without a task: no hosts entry under the text
// and, for both families, no usable `r` to ask. nullopt when the lookup has to run.
std::optional<Result<IPAddr>> LookupAddressText(const IPAddr& ip, int family, const std::shared_ptr<Resolver>& r);
// One address chosen at random; no address gives "couldn't find ip: <host>" (matching
// ErrIPNotFound).
Task<Result<IPAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
Task<Result<IPAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
// Both families; IPv4 preferred / IPv6 preferred.
Task<Result<IPAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, std::shared_ptr<Resolver> r);
// The hosts table plays no part here.
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host,
                                                          std::shared_ptr<Resolver> r);

// Start tasks that clear the caches / drop the upstream connections of the active and the system
// resolver; they return at once.
void ClearCache();
void ResetConnection();

// The name behind a fake or recorded address, when an enhancer is installed.
std::pair<std::string, bool> FindHostByIP(const IPAddr& ip);

}  // namespace ferrox::component::resolver
