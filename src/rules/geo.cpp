/*
 * Decides whether an address belongs to a country or to the LAN, and whether a host is in a site
 * list. Building a rule is synchronous: geo data tasks are driven to their end on a private loop,
 * so data that cannot be prepared fails the rule before any connection uses it. Matching runs
 * inside the connection's task and awaits the loaders instead. Country codes found for an address
 * are kept in the connection's record, where later GEOIP rules for the same direction find them.
 */
#include "rules/geo.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "component/geodata/geodata.hpp"
#include "constant/settings.hpp"
#include "component/mmdb/mmdb.hpp"
#include "component/resolver/resolver.hpp"
#include "component/trie/unicode.hpp"
#include "log/log.hpp"
#include "rules/ip.hpp"

namespace ferrox::rules {

using common::net::IPAddr;
namespace geodata = component::geodata;

namespace detail {

Error RunGeoInit(const std::function<Task<Error>()>& init) {
  asio::io_context io;
  // This preset error is what the caller gets if the task throws, since the handler below then
  // leaves it untouched.
  Error result = Error::New("geo data initialisation did not finish");
  // Capturing locals by reference works because run() returns only after the spawned work has
  // ended, while this frame is still alive.
  asio::co_spawn(io, init(), [&](std::exception_ptr e, Error err) {
    if (!e) result = std::move(err);
  });
  io.run();
  return result;
}

// The counterpart of RunGeoInit for tasks that yield a value. It blocks the calling thread until
// the load ends, and an exception likewise leaves the preset error in place.
template <typename T>
Result<T> RunGeo(Task<Result<T>> task) {
  asio::io_context io;
  Result<T> result = Error::New("geo data loading did not finish");
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, Result<T> r) {
    if (!e) result = std::move(r);
  });
  io.run();
  return result;
}

}  // namespace detail

namespace {

// GEOIP and GEOSITE derive from RuleGroup and not from Base, so Base's protected Answer is out of
// their reach.
RuleMatch Answer(bool matched, const std::string& adapter) {
  if (!matched) return {};
  return {true, adapter};
}

bool Contains(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// A database that cannot be opened gives an empty list, which callers cannot tell from an address
// with no known country.
std::vector<std::string> LookupCodes(const IPAddr& ip) {
  auto reader = component::mmdb::IPInstance();
  if (!reader) return {};
  return reader.value()->LookupCode(ip);
}

}  // namespace

bool IsLan(const IPAddr& ip) {
  const IPAddr v4 = ip.Unmap();
  if (v4.IsPrivate() || ip.IsUnspecified() || v4.IsLoopback() || v4.IsMulticast() || v4.IsLinkLocalUnicast()) {
    return true;
  }
  if (auto enhancer = component::resolver::CurrentDns()->enhancer) return enhancer->IsFakeBroadcastIP(ip);
  return false;
}

Result<std::shared_ptr<GEOIP>> GEOIP::New(std::string_view country, std::string adapter, bool is_src,
                                          bool no_resolve) {
  std::string code = component::trie::detail::ToLower(country);
  std::shared_ptr<GEOIP> rule(new GEOIP(code, std::move(adapter), is_src, no_resolve));
  // Lower-casing came first, so "LAN" also leaves here, before any geo data is touched.
  if (code == "lan") return rule;
  if (Error err = detail::RunGeoInit(geodata::InitGeoIP)) {
    log::Errorln("can't initial GeoIP: {}", err.Message());
    return err;
  }
  if (constant::CurrentSettings()->geodata_mode) {
    // Loaded here so that an unknown or unreadable country fails while parsing. The rule does not
    // keep the matcher; each later use asks the loader again.
    auto matcher = rule->GetIPMatcher();
    if (!matcher) return Error::WrapText("[GeoIP] " + matcher.error().Message(), matcher.error());
    // The name is read from the rule because `adapter` was moved into it above.
    log::Infoln("Finished initial GeoIP rule {} => {}, records: {}", code, rule->adapter_, matcher.value()->Count());
  }
  return rule;
}

Result<geodata::router::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!constant::CurrentSettings()->geodata_mode) return Error::New("not geodata mode");
  // Blocks the calling thread, so GEOIP::Match awaits the loader directly and leaves this path to
  // the synchronous callers.
  return detail::RunGeo(geodata::LoadGeoIPMatcher(country_));
}

int GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto matcher = GetIPMatcher();
  return matcher ? matcher.value()->Count() : 0;
}

Task<RuleMatch> GEOIP::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IPAddr ip = co_await detail::TestedIP(metadata, helper, is_src_, no_resolve_);
  if (!ip.IsValid()) co_return RuleMatch{};
  if (country_ == "lan") co_return Answer(IsLan(ip), adapter_);
  auto& codes = is_src_ ? metadata.SrcGeoIP : metadata.DstGeoIP;
  if (constant::CurrentSettings()->geodata_mode) {
    // In this mode the record lists only countries already proven for the address. After a "cn"
    // hit a second "cn" rule answers from it, but a missing "us" proves nothing and the matcher
    // must still be asked. Misses are not recorded.
    if (codes && Contains(*codes, country_)) co_return Answer(true, adapter_);
    auto matcher = co_await geodata::LoadGeoIPMatcher(country_);
    if (!matcher || !matcher.value()->Match(ip)) co_return RuleMatch{};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    co_return Answer(true, adapter_);
  }
  // One database lookup returns the address's full code list, so here a missing code does settle a
  // miss, and even an empty list is kept. If the reader is unavailable the record stays unset and
  // the next rule tries again.
  if (!codes) {
    auto reader = component::mmdb::IPInstance();
    if (!reader) co_return RuleMatch{};
    codes = reader.value()->LookupCode(ip);
  }
  co_return Answer(Contains(*codes, country_), adapter_);
}

bool GEOIP::MatchIp(const IPAddr& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (constant::CurrentSettings()->geodata_mode) {
    auto matcher = GetIPMatcher();
    return matcher && matcher.value()->Match(ip);
  }
  return Contains(LookupCodes(ip), country_);
}

bool DnsFallbackFilter::MatchIp(const IPAddr& ip) const {
  // LAN addresses never call for fallback, whatever the country; with country "lan" every other
  // valid address does.
  if (!ip.IsValid() || IsLan(ip)) return false;
  if (geoip_->Country() == "lan") return true;
  if (constant::CurrentSettings()->geodata_mode) {
    auto matcher = geoip_->GetIPMatcher();
    // The sense is inverted from GEOIP::MatchIp: being outside the country gives true. A list that
    // fails to load gives false, so it causes no fallback.
    return matcher && !matcher.value()->Match(ip);
  }
  return !Contains(LookupCodes(ip), geoip_->Country());
}

Result<std::shared_ptr<GEOSITE>> GEOSITE::New(std::string_view country, std::string adapter) {
  if (Error err = detail::RunGeoInit(geodata::InitGeoSite)) {
    log::Errorln("can't initial GeoSite: {}", err.Message());
    return err;
  }
  // This matcher stays with the rule for MatchDomain and GetRecodeSize, which therefore keep
  // answering from the data loaded here, while Match fetches its own.
  auto matcher = detail::RunGeo(geodata::LoadGeoSiteMatcher(std::string(country)));
  if (!matcher) return Error::WrapText("load GeoSite data error, " + matcher.error().Message(), matcher.error());
  // Logged before the return statement, which moves `adapter` and the matcher away.
  log::Infoln("Finished initial GeoSite rule {} => {}, records: {}", country, adapter, matcher.value()->Count());
  return std::shared_ptr<GEOSITE>(new GEOSITE(std::string(country), std::move(adapter), std::move(matcher.value())));
}

int GEOSITE::GetRecodeSize() const { return matcher_ ? matcher_->Count() : 0; }

bool GEOSITE::MatchDomain(std::string_view domain) const {
  return !domain.empty() && matcher_ && matcher_->ApplyDomain(domain);
}

Task<RuleMatch> GEOSITE::Match(Metadata& metadata, const RuleMatchHelper&) {
  const std::string& host = metadata.RuleHost();
  if (host.empty()) co_return RuleMatch{};
  // Fetched anew so that reloaded geo data takes effect for this rule too.
  auto matcher = co_await geodata::LoadGeoSiteMatcher(country_);
  // A list that can no longer be loaded counts as a miss; the matcher kept in the rule is not used
  // in its place.
  if (!matcher) co_return RuleMatch{};
  co_return Answer(matcher.value()->ApplyDomain(host), adapter_);
}

}  // namespace ferrox::rules
