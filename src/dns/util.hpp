// Small message operations shared by the resolver, the upstream clients and the DNS server chain,
// and the rules by which answers enter and leave the resolver's answer cache.
//
// A cached answer is never changed: putMsgToCache stores its own copy, readers share it, and
// getMsgFromCache hands out a copy of it, so rewriting TTLs on a hit never disturbs other readers.
// Safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/time.hpp"
#include "common/net/netip.hpp"
#include "component/dnsmsg/message.hpp"

namespace ferrox::dns {

using component::dnsmsg::Message;
using component::dnsmsg::Question;
using component::dnsmsg::RR;

// One entry of the answer cache: the stored answer, shared by its readers, and when it expires.
struct CachedMsg {
  std::shared_ptr<const Message> msg;
  Time expires;
};

// The answer cache as a resolver sees it. Entries never leave because they expired: a read returns
// the entry with its expiry and the caller decides. A read holds the cache's lock only to take a
// reference to the entry.
class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual void Clear() = 0;
  // The entry and true, or an empty entry and false.
  virtual std::pair<CachedMsg, bool> Get(const std::string& key) = 0;
  virtual void Set(const std::string& key, CachedMsg entry) = 0;
};
using DnsCachePtr = std::shared_ptr<dnsCache>;

// "arc" gives the adaptive replacement cache; anything else the LRU cache with stale reads. A size
// of 0 means 4096 entries.
DnsCachePtr newCache(std::string_view algorithm, int64_t size);

// The codec's text form of a question (";name\tCLASS\tTYPE"): the cache key and single-flight key.
std::string QuestionString(const Question& q);

void putMsgToCache(dnsCache& c, const std::string& name, uint16_t qtype, uint16_t qclass, const Message& msg);
// The cached answer (a copy of it) with its expiry, and whether there was one.
std::tuple<Message, Time, bool> getMsgFromCache(dnsCache& c, const std::string& name, uint16_t qtype,
                                                uint16_t qclass);

// The smallest TTL of the records, 0 for none.
uint32_t minimalTTL(const std::vector<RR>& records);
// Every record of the answer, authority and additional sections gets `ttl`.
void setMsgTTL(Message& msg, uint32_t ttl);
// Each section's smallest TTL becomes `remaining` (at least 1); the other records keep their
// distance to it, never above their stored TTL.
void updateMsgTTL(Message& msg, uint32_t remaining);
void updateTTL(std::vector<RR>& records, uint32_t remaining);

// Class IN with type A, AAAA or CNAME.
bool isIPRequest(const Question& q);
// The addresses of the answer section's A and AAAA records, in order; IPv4-mapped ones as IPv4.
std::vector<common::net::IPAddr> msgToIP(const Message& msg);
// "alpn:h2,h3;pn:public.example;ipv4hint;ipv6hint", each part only when present.
std::string msgToHTTPSRRInfo(const Message& msg);
// The log form of an answer: "[a b] A", or "[alpn:…] HTTPS" for HTTPS questions.
std::string msgToLogString(const Message& msg);
// An empty success reply to `request`, authoritative, keeping only its first question.
Message handleMsgWithEmptyAnswer(const Message& request);

}  // namespace ferrox::dns
