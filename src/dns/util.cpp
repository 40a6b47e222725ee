/*
 * Moves answers into and out of the cache, rewrites their TTLs, and turns messages into log text
 * or empty replies. Storing and reading build the same question text as key, so both must be given
 * the same name, type and class. The lifetime of an entry comes from the smallest TTL among its
 * records, and a read hands back the expiry untested, leaving it to the caller to judge staleness
 * and adjust the TTLs of its copy.
 */
#include "dns/util.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "common/arc/arc.hpp"
#include "common/lru/lrucache.hpp"
#include "component/ech/config_list.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace dm = component::dnsmsg;
using common::net::IPAddr;

namespace {

constexpr int64_t kDefaultCacheSize = 4096;
// A SERVFAIL that reaches the cache is kept only briefly so that a recovered upstream is asked soon.
constexpr uint32_t kServFailTTL = 5;

// The entry keeps its expiry beside the answer, so a read needs no conversion of the cache's own
// record while the lock is held.
template <typename Cache>
class CacheOf final : public dnsCache {
 public:
  template <typename... Options>
  explicit CacheOf(Options... options) : cache_(options...) {}
  void Clear() override { cache_.Clear(); }
  std::pair<CachedMsg, bool> Get(const std::string& key) override { return cache_.Get(key); }
  void Set(const std::string& key, CachedMsg entry) override {
    // Taken before the call because the entry is moved in the same argument list, where the order
    // of evaluation is not fixed.
    const Time expires = entry.expires;
    cache_.SetWithExpire(key, std::move(entry), expires);
  }

 private:
  Cache cache_;
};

void ForEachSection(Message& msg, auto&& fn) {
  fn(msg.answer);
  fn(msg.authority);
  fn(msg.additional);
}

}  // namespace

DnsCachePtr newCache(std::string_view algorithm, int64_t size) {
  if (size == 0) size = kDefaultCacheSize;
  if (algorithm == "arc") {
    return std::make_shared<CacheOf<common::arc::ARC<std::string, CachedMsg>>>(common::arc::WithSize(size));
  }
  return std::make_shared<CacheOf<common::lru::LruCache<std::string, CachedMsg>>>(common::lru::WithSize(size),
                                                                                common::lru::WithStale(true));
}

// The name goes in unchanged, so spellings that differ in case give different keys. The 3 extra
// bytes reserved are the semicolon and the two tabs.
std::string QuestionString(const Question& q) {
  const std::string cls = dm::ClassString(q.qclass);
  const std::string type = dm::TypeString(q.qtype);
  std::string out;
  out.reserve(q.name.size() + cls.size() + type.size() + 3);
  out += ';';
  out += q.name;
  out += '\t';
  out += cls;
  out += '\t';
  out += type;
  return out;
}

void putMsgToCache(dnsCache& c, const std::string& name, uint16_t qtype, uint16_t qclass, const Message& msg) {
  // ACME challenges change between attempts; a cached TXT would fail the next validation.
  if (qtype == dm::type::kTXT && name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", name);
    return;
  }
  Message copy = msg.Copy();
  // The TTL field of an OPT record holds flags and the extended reply code, not a lifetime; left
  // in, it would distort the minimum taken below.
  std::erase_if(copy.additional, [](const RR& rr) { return rr.rrtype == dm::type::kOPT; });

  uint32_t ttl = 0;
  // Record TTLs are ignored for a SERVFAIL, which often has no records and would otherwise get 0
  // and not be stored.
  if (copy.header.rcode == dm::rcode::kServerFailure) {
    ttl = kServFailTTL;
  } else {
    std::vector<RR> all;
    all.reserve(copy.answer.size() + copy.authority.size() + copy.additional.size());
    ForEachSection(copy, [&](const std::vector<RR>& s) { all.insert(all.end(), s.begin(), s.end()); });
    ttl = minimalTTL(all);
  }
  // Zero means the answer has no records or at least one with TTL 0; neither is cached.
  if (ttl == 0) return;
  // Whole seconds, as the cache has always kept them.
  Time expires = Time::FromUnix(GetClock().Now().Add(std::chrono::seconds(ttl)).Unix());
  c.Set(QuestionString(Question{name, qtype, qclass}),
        CachedMsg{std::make_shared<const Message>(std::move(copy)), expires});
}

std::tuple<Message, Time, bool> getMsgFromCache(dnsCache& c, const std::string& name, uint16_t qtype,
                                                uint16_t qclass) {
  auto [entry, ok] = c.Get(QuestionString(Question{name, qtype, qclass}));
  if (!ok || !entry.msg) return {Message{}, Time{}, false};
  return {entry.msg->Copy(), entry.expires, true};
}

uint32_t minimalTTL(const std::vector<RR>& records) {
  // Without this check an empty list would yield the largest 32-bit value, a lifetime of over a
  // century.
  if (records.empty()) return 0;
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (const RR& rr : records) m = std::min(m, rr.ttl);
  return m;
}

void setMsgTTL(Message& msg, uint32_t ttl) {
  ForEachSection(msg, [&](std::vector<RR>& s) {
    for (RR& rr : s) rr.ttl = ttl;
  });
}

void updateMsgTTL(Message& msg, uint32_t remaining) {
  ForEachSection(msg, [&](std::vector<RR>& s) { updateTTL(s, remaining); });
}

void updateTTL(std::vector<RR>& records, uint32_t remaining) {
  if (records.empty()) return;
  // Signed 64-bit arithmetic lets the difference go negative when more time remains than the
  // smallest TTL. For TTLs 300 and 60 with 20 remaining, the difference is 40 and the records
  // become 260 and 20.
  const int64_t delta = int64_t(minimalTTL(records)) - int64_t(remaining);
  for (RR& rr : records) {
    const int64_t stored = rr.ttl;
    // The lower bound keeps a record from reaching 0 or wrapping around; the upper one stops a
    // negative difference from raising a TTL. The inner maximum keeps the bounds in order for a
    // stored 0, which becomes 1.
    rr.ttl = uint32_t(std::clamp<int64_t>(stored - delta, 1, std::max<int64_t>(stored, 1)));
  }
}

bool isIPRequest(const Question& q) {
  return q.qclass == dm::kClassINET &&
         (q.qtype == dm::type::kA || q.qtype == dm::type::kAAAA || q.qtype == dm::type::kCNAME);
}

std::vector<IPAddr> msgToIP(const Message& msg) {
  std::vector<IPAddr> ips;
  for (const RR& rr : msg.answer) {
    // Both the data held and the declared type must match, so a record whose data is in another
    // form is skipped.
    if (const auto* a = std::get_if<dm::AData>(&rr.data); a && rr.rrtype == dm::type::kA) {
      ips.push_back(IPAddr::V4(a->addr));
    } else if (const auto* aaaa = std::get_if<dm::AAAAData>(&rr.data); aaaa && rr.rrtype == dm::type::kAAAA) {
      ips.push_back(IPAddr::V6(aaaa->addr).Unmap());
    }
  }
  return ips;
}

// Merges all HTTPS records of the answer into one summary: the first ALPN list that yields a name
// and the first usable ECH public name win, while a hint counts if any record has a non-empty one.
std::string msgToHTTPSRRInfo(const Message& msg) {
  std::vector<std::string> alpn;
  std::string public_name;
  bool ech_seen = false;
  bool v4hint = false;
  bool v6hint = false;
  for (const RR& rr : msg.answer) {
    const auto* svcb = std::get_if<dm::SVCBData>(&rr.data);
    if (!svcb || rr.rrtype != dm::type::kHTTPS) continue;
    for (const dm::SvcParam& p : svcb->params) {
      switch (p.key) {
        case dm::svckey::kAlpn:
          if (alpn.empty()) {
            // Each protocol name follows a length byte: the bytes 2, h, 2, 2, h, 3 give "h2" and
            // "h3". A length that runs past the end stops the loop, keeping the names already
            // read.
            for (size_t i = 0; i < p.value.size();) {
              size_t n = p.value[i++];
              if (i + n > p.value.size()) break;
              alpn.emplace_back(reinterpret_cast<const char*>(p.value.data() + i), n);
              i += n;
            }
          }
          break;
        case dm::svckey::kECH:
          if (!ech_seen) {
            auto list = component::ech::ParseECHConfigList(p.value);
            // A list that fails to parse, is empty or has no public name leaves the flag unset, so
            // a later record can still supply the name.
            if (list && !list->empty() && !list->front().PublicName.empty()) {
              ech_seen = true;
              const auto& pn = list->front().PublicName;
              public_name.assign(pn.begin(), pn.end());
            }
          }
          break;
        case dm::svckey::kIPv4Hint:
          v4hint = v4hint || !p.value.empty();
          break;
        case dm::svckey::kIPv6Hint:
          v6hint = v6hint || !p.value.empty();
          break;
        default:
          break;
      }
    }
  }
  std::vector<std::string> parts;
  if (!alpn.empty()) parts.push_back("alpn:" + fmt::format("{}", fmt::join(alpn, ",")));
  if (!public_name.empty()) parts.push_back("pn:" + public_name);
  if (v4hint) parts.emplace_back("ipv4hint");
  if (v6hint) parts.emplace_back("ipv6hint");
  return fmt::format("{}", fmt::join(parts, ";"));
}

std::string msgToLogString(const Message& msg) {
  // A message may come without a question; the type text then stays empty and the addresses are
  // still listed.
  const uint16_t qtype = msg.question.empty() ? 0 : msg.question.front().qtype;
  const std::string type_name = msg.question.empty() ? std::string() : dm::TypeString(qtype);
  if (!msg.question.empty() && qtype == dm::type::kHTTPS) {
    return fmt::format("[{}] {}", msgToHTTPSRRInfo(msg), type_name);
  }
  std::vector<std::string> ips;
  for (const IPAddr& ip : msgToIP(msg)) ips.push_back(ip.String());
  return fmt::format("[{}] {}", fmt::join(ips, " "), type_name);
}

Message handleMsgWithEmptyAnswer(const Message& request) {
  Message m;
  m.header.id = request.header.id;
  m.header.response = true;
  m.header.opcode = request.header.opcode;
  // Opcode 0 is a standard query; for other opcodes the recursion-desired and checking-disabled
  // bits are not copied from the request.
  if (request.header.opcode == 0) {
    m.header.recursion_desired = request.header.recursion_desired;
    m.header.checking_disabled = request.header.checking_disabled;
  }
  if (!request.question.empty()) m.question.push_back(request.question.front());
  m.header.rcode = dm::rcode::kSuccess;
  m.header.authoritative = true;
  m.header.recursion_available = true;
  return m;
}

}  // namespace ferrox::dns
