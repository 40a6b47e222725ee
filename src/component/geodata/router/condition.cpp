/*
 * Turns decoded geo lists into matchers that tell whether a host or an IP address belongs to a
 * list. The list builders do the work that can fail: they fill a trie, a pattern group or a range
 * set, finish it, and hand it to a small class that only queries it. The first entry that is
 * refused aborts the build, so no half-filled matcher gets out. The negating classes wrap a
 * finished matcher and flip its answer.
 */
#include "component/geodata/router/condition.hpp"

#include <algorithm>

#include "component/cidr/ipcidr_set.hpp"
#include "component/geodata/strmatcher/mph_matcher.hpp"
#include "component/trie/domain.hpp"
#include "component/trie/unicode.hpp"

namespace ferrox::component::geodata::router {
namespace {

using strmatcher::MatcherPtr;

// A lookup in two stages: one query of the set answers for the name entries, and only a miss goes
// on to the keyword and regex matchers, at one call each.
class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  SuccinctDomainMatcher(std::unique_ptr<trie::DomainSet> set, std::vector<MatcherPtr> others, int count)
      : set_(std::move(set)), other_matchers_(std::move(others)), count_(count) {}

  bool ApplyDomain(std::string_view domain) const override {
    // The set may be null, in which case the other matchers alone decide.
    if (set_ && set_->Has(domain)) return true;
    for (const MatcherPtr& m : other_matchers_) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<trie::DomainSet> set_;
  std::vector<MatcherPtr> other_matchers_;
  int count_;
};

// Holds the four kinds of entry in one group, so a host needs a single Match call; a non-empty
// result is a hit.
class V2rayDomainMatcher final : public DomainMatcher {
 public:
  V2rayDomainMatcher(std::unique_ptr<strmatcher::MphMatcherGroup> group, int count)
      : matchers_(std::move(group)), count_(count) {}

  bool ApplyDomain(std::string_view domain) const override {
    // Most hosts are lower-case ASCII already: skip the copy for them.
    const bool lower = std::none_of(domain.begin(), domain.end(), [](char c) {
      // A byte from 0x80 up may belong to a non-ASCII letter that has a lower-case form, so it
      // takes the copying path too. The cast matters where char is signed.
      return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
    });
    // A lower-cased temporary lives only until this statement ends, so Match has to be called
    // within it.
    return !matchers_->Match(lower ? domain : trie::detail::ToLower(domain)).empty();
  }
  int Count() const override { return count_; }

 private:
  std::unique_ptr<strmatcher::MphMatcherGroup> matchers_;
  int count_;
};

// Relies on NewGeoIPMatcher having merged the set. The count is that of the list's entries, not of
// the merged ranges.
class GeoIPMatcher final : public IPMatcher {
 public:
  GeoIPMatcher(std::shared_ptr<cidr::IpCidrSet> set, int count) : cidr_set_(std::move(set)), count_(count) {}
  int Count() const override { return count_; }
  bool Match(const common::net::IPAddr& ip) const override { return cidr_set_->IsContain(ip); }

 private:
  std::shared_ptr<cidr::IpCidrSet> cidr_set_;
  int count_;
};

// A host missing from the inner list counts as a match here. The inner matcher must not be null.
class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {}
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }
  int Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  int Count() const override { return inner_->Count(); }
  bool Match(const common::net::IPAddr& ip) const override { return !inner_->Match(ip); }

 private:
  IPMatcherPtr inner_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  trie::DomainTrie<> t;
  std::vector<MatcherPtr> others;
  for (const Domain& d : domains) {
    switch (d.type) {
      case Domain::Type::Plain:
        others.push_back(TRY(strmatcher::New(strmatcher::Type::Substr, d.value)));
        break;
      case Domain::Type::Regex:
        // TRY returns a bad expression's error from the whole function, dropping what was built so
        // far.
        others.push_back(TRY(strmatcher::New(strmatcher::Type::Regex, d.value)));
        break;
      case Domain::Type::Domain:
        // The prefix makes the entry cover the names below it as well: example.com goes in as
        // +.example.com, while a Full entry goes in bare.
        if (Error err = t.Insert("+." + d.value)) return err;
        break;
      case Domain::Type::Full:
        if (Error err = t.Insert(d.value)) return err;
        break;
      default:
        break;  // unknown kinds are skipped (and still counted)
    }
  }
  // The count is the length of the list: three entries, one of them of unknown kind, give 3.
  return DomainMatcherPtr(std::make_shared<SuccinctDomainMatcher>(t.NewDomainSet(), std::move(others),
                                                                  static_cast<int>(domains.size())));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto group = std::make_unique<strmatcher::MphMatcherGroup>();
  for (const Domain& d : domains) {
    strmatcher::Type type;
    switch (d.type) {
      case Domain::Type::Plain: type = strmatcher::Type::Substr; break;
      case Domain::Type::Regex: type = strmatcher::Type::Regex; break;
      case Domain::Type::Domain: type = strmatcher::Type::Domain; break;
      case Domain::Type::Full: type = strmatcher::Type::Full; break;
      // Unlike the succinct flavour, an unknown kind ends the build, so `type` is set whenever
      // AddPattern is reached.
      default: return Error::Format("unsupported domain type {}", TypeName(d.type));
    }
    auto added = group->AddPattern(d.value, type);
    if (!added) return added.error();
  }
  // Must follow the last AddPattern and come before the first Match.
  group->Build();
  return DomainMatcherPtr(std::make_shared<V2rayDomainMatcher>(std::move(group), static_cast<int>(domains.size())));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto set = std::make_shared<cidr::IpCidrSet>();
  for (const CIDR& c : cidrs) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.ip.data());
    common::net::IPAddr ip;
    if (c.ip.size() == 4) {
      ip = common::net::IPAddr::FromSlice(bytes, 4);
    } else if (c.ip.size() == 16) {
      std::array<uint8_t, 16> b{};
      std::copy(bytes, bytes + 16, b.begin());
      ip = common::net::IPAddr::V6(b);  // a mapped value stays IPv6
    } else {
      return Error::Format("error when loading GeoIP: invalid IP: {}", c.ip);
    }
    // A length past the family gives an invalid prefix, refused by AddIpCidr.
    const int bits = c.prefix > 128 ? 129 : static_cast<int>(c.prefix);
    if (Error err = set->AddIpCidr(common::net::Prefix(ip, bits))) {
      return Error::Wrap("error when loading GeoIP", err);
    }
  }
  // Done once, after the last prefix and before the set is shared, so that lookups work on the
  // merged ranges.
  if (Error err = set->Merge()) return err;
  return IPMatcherPtr(std::make_shared<GeoIPMatcher>(std::move(set), static_cast<int>(cidrs.size())));
}

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner) {
  return std::make_shared<NotDomainMatcher>(std::move(inner));
}

IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner) { return std::make_shared<NotIPMatcher>(std::move(inner)); }

}  // namespace ferrox::component::geodata::router
