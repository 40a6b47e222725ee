// The matchers built from loaded geo lists: domain matchers (two flavours) for GeoSite lists and
// the IP matcher for GeoIP lists, each optionally negated. All are immutable once built and shared
// read-only by any number of connection tasks.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "component/geodata/router/config.hpp"

namespace ferrox::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // Whether the host belongs to the list.
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of entries the matcher was built from (skipped ones included).
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual int Count() const = 0;
  virtual bool Match(const common::net::IPAddr& ip) const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// The succinct flavour: Domain and Full entries in the succinct domain set (letter case ignored),
// keywords and regular expressions tried one by one on the host as given. Entries of unknown kinds
// are skipped. Fails with "invalid domain" for a name the domain trie refuses, or with the
// compiler's error for a bad regular expression.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// The MPH flavour (strmatcher::MphMatcherGroup): the host is lower-cased first. Fails with
// "unsupported domain type <kind>" for an unknown kind, or with a regular expression's error.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
// The prefixes merged into an IP range set. Fails with "error when loading GeoIP: invalid IP: <ip>"
// for an address that is neither 4 nor 16 bytes, or "error when loading GeoIP: not valid ipcidr
// range: <prefix>" for a prefix length beyond the family.
Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);

// Negations: the opposite answer, the same Count.
DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner);
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner);

}  // namespace ferrox::component::geodata::router
