/*
 * Tests one address of the connection against a prefix, a run of trailing bits or an AS number.
 * Each Match awaits TestedIP first, which settles direction and resolution in one place for these
 * rules and for GEOIP. The constructors are private, so New is the only way to a rule and the
 * place where a bad payload or absent ASN data is reported.
 */
#include "rules/ip.hpp"

#include "component/geodata/geodata.hpp"
#include "component/mmdb/mmdb.hpp"
#include "log/log.hpp"
#include "rules/geo.hpp"

namespace ferrox::rules {

using common::net::IPAddr;

namespace detail {

Task<IPAddr> TestedIP(Metadata& metadata, const RuleMatchHelper& helper, bool is_src, bool no_resolve) {
  if (is_src) co_return metadata.SrcIP;
  // An empty ResolveIP callback is skipped, leaving DstIP as it stands. DstIP is read after the
  // await so that an address filled in by the callback is the one tested.
  if (!no_resolve && helper.ResolveIP) co_await helper.ResolveIP();
  co_return metadata.DstIP;
}

}  // namespace detail

namespace {

Result<common::net::Prefix> PayloadPrefix(std::string_view payload) {
  auto prefix = common::net::Prefix::Parse(payload);
  // The parser's own error is replaced by the shared one. Zoned addresses are refused too, so
  // stored prefixes and suffixes carry no zone.
  if (!prefix || !prefix.value().Addr().Zone().empty()) return ErrPayloadRule();
  return prefix;
}

}  // namespace

Result<RulePtr> IPCIDR::New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve) {
  auto prefix = PayloadPrefix(payload);
  if (!prefix) return prefix.error();
  return RulePtr(new IPCIDR(std::move(prefix.value()), std::move(adapter), is_src, no_resolve));
}

Task<RuleMatch> IPCIDR::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  IPAddr ip = co_await detail::TestedIP(metadata, helper, is_src_, no_resolve_);
  if (!ip.IsValid()) co_return RuleMatch{};
  // The stored prefix has no zone, so the tested address drops its own and only address bits are
  // compared.
  if (!ip.Zone().empty()) ip = ip.WithZone("");
  co_return Answer(prefix_.Contains(ip), adapter_);
}

Result<RulePtr> IPSuffix::New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve) {
  auto prefix = PayloadPrefix(payload);
  if (!prefix) return prefix.error();
  return RulePtr(new IPSuffix(prefix.value().Addr(), prefix.value().Bits(), std::string(payload), std::move(adapter),
                              is_src, no_resolve));
}

bool IPSuffix::Test(const IPAddr& ip, const IPAddr& suffix, int bits) {
  // Addresses of different byte lengths never match, so an IPv4 suffix does not test the tail of
  // an IPv6 address. The check also keeps the indexing below within both buffers.
  if (!ip.IsValid() || ip.size() != suffix.size()) return false;
  const size_t len = ip.size();
  const size_t n = static_cast<size_t>(bits / 8);
  const int r = bits % 8;
  const uint8_t* a = ip.data();
  const uint8_t* b = suffix.data();
  // Whole bytes are compared from the end. For an IPv4 address and 20 bits, n is 2 and r is 4, so
  // this covers bytes 2 and 3. With 0 bits nothing is compared and each address of the same length
  // matches.
  for (size_t i = len - n; i < len; ++i) {
    if (a[i] != b[i]) return false;
  }
  if (r != 0) {
    const size_t i = len - n - 1;
    // The leftover bits are the low ones of the next byte to the left: with r = 4 the mask is
    // 0x0F, applied to byte 4 - 2 - 1 = 1.
    const uint8_t mask = static_cast<uint8_t>((1u << r) - 1);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

Task<RuleMatch> IPSuffix::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IPAddr ip = co_await detail::TestedIP(metadata, helper, is_src_, no_resolve_);
  co_return Answer(Test(ip, ip_, bits_), adapter_);
}

Result<RulePtr> ASN::New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve) {
  // Runs to its end on this thread before the rule exists, so a failed initialisation yields an
  // error and no rule.
  if (Error err = detail::RunGeoInit(component::geodata::InitASN)) {
    log::Errorln("can't initial ASN: {}", err.Message());
    return err;
  }
  return RulePtr(new ASN(std::string(payload), std::move(adapter), is_src, no_resolve));
}

Task<RuleMatch> ASN::Match(Metadata& metadata, const RuleMatchHelper& helper) {
  const IPAddr ip = co_await detail::TestedIP(metadata, helper, is_src_, no_resolve_);
  if (!ip.IsValid()) co_return RuleMatch{};
  std::string number;
  std::string org;
  // Without a reader both strings stay empty and the record gets a single space.
  if (auto reader = component::mmdb::ASNInstance()) std::tie(number, org) = reader.value()->LookupASN(ip);
  (is_src_ ? metadata.SrcIPASN : metadata.DstIPASN) = number + " " + org;
  // The comparison is textual, so a payload of "0123" does not equal the number "123".
  co_return Answer(number == asn_, adapter_);
}

}  // namespace ferrox::rules
