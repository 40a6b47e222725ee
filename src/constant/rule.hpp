// The routing side: rule kinds and the rule interfaces the routing core matches records with.
// Rules are shared by every connection task and must accept concurrent calls; the record handed
// to Match belongs to the calling task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/netip.hpp"
#include "constant/enum_text.hpp"
#include "constant/metadata.hpp"

namespace ferrox::constant {

// The kind of a routing rule; its text is what the REST rules list shows. The upper-case
// configuration keywords belong to the rule parser.
enum class RuleType : int {
  kDomain = 0,
  kDomainSuffix = 1,
  kDomainKeyword = 2,
  kDomainRegex = 3,
  kDomainWildcard = 4,
  kGeoSite = 5,
  kGeoIP = 6,
  kSrcGeoIP = 7,
  kIPASN = 8,
  kSrcIPASN = 9,
  kIPCIDR = 10,
  kSrcIPCIDR = 11,
  kIPSuffix = 12,
  kSrcIPSuffix = 13,
  kSrcPort = 14,
  kDstPort = 15,
  kInPort = 16,
  kDSCP = 17,
  kInUser = 18,
  kInName = 19,
  kInType = 20,
  kProcessName = 21,
  kProcessPath = 22,
  kProcessNameRegex = 23,
  kProcessPathRegex = 24,
  kProcessNameWildcard = 25,
  kProcessPathWildcard = 26,
  kRuleSet = 27,
  kNetwork = 28,
  kUid = 29,
  kSubRules = 30,
  kMatch = 31,
  kAND = 32,
  kOR = 33,
  kNOT = 34,
};

// "Domain", "DomainSuffix" … "NOT"; "Unknown" otherwise.
std::string_view String(RuleType t);

// Two lazy actions handed to Match. Each does its work at most once per connection; a rule that
// needs the destination address or the owning process awaits the action before reading the field.
struct RuleMatchHelper {
  std::function<Task<void>()> ResolveIP;    // resolve the record's host into DstIP if not done yet
  std::function<Task<void>()> FindProcess;  // look up the owning process if not done yet
};

struct RuleMatch {
  bool matched = false;
  std::string adapter;  // the target proxy or group name
};

class RuleWrapper;

class Rule {
 public:
  virtual ~Rule() = default;
  // The target proxy or group name.
  virtual std::string Adapter() const = 0;
  // May fill lazily computed fields of the record (DstIP and the process fields through the
  // helper, geo codes, ASN texts). A rule set that matches source addresses swaps source and
  // destination while it matches and swaps them back before it returns.
  virtual Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The rule's argument as configured.
  virtual std::string Payload() const = 0;
  // The rule providers it reads.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
  // The entries of a geo rule's code list; -1 for the other rules.
  virtual int GetRecodeSize() const { return -1; }
  // The statistics and switch of a configured rule; null for a rule nobody wrapped.
  virtual RuleWrapper* AsWrapper() { return nullptr; }
};
using RulePtr = std::shared_ptr<Rule>;

// A rule that holds sub-rules (logic rules and sub-rule references).
class RuleGroup : public Rule {
 public:
  int GetRecodeSize() const override = 0;
};

// A rule with statistics and a switch.
class RuleWrapper : public Rule {
 public:
  virtual ferrox::Time HitAt() const = 0;  // time of the last match
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual ferrox::Time MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
  RuleWrapper* AsWrapper() final { return this; }
};

// Used by DNS filters and the sniffer's skip and force lists.
class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const common::net::IPAddr& ip) const = 0;
};

}  // namespace ferrox::constant

FERROX_FORMAT_AS_STRING(ferrox::constant::RuleType);
