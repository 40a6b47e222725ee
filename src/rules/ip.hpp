// Rules on an IP address of the connection: IP-CIDR (and IP-CIDR6), SRC-IP-CIDR, IP-SUFFIX,
// SRC-IP-SUFFIX, IP-ASN and SRC-IP-ASN. A source rule tests SrcIP; a destination rule tests DstIP,
// asking for resolution first unless it is marked no-resolve. An absent address never matches.
#pragma once

#include <array>
#include <string>

#include "base/result.hpp"
#include "common/net/netip.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

namespace detail {
// The tested address: resolves first for a destination rule that may resolve.
Task<common::net::IPAddr> TestedIP(Metadata& metadata, const RuleMatchHelper& helper, bool is_src, bool no_resolve);
}  // namespace detail

class IPCIDR final : public Base {
 public:
  using Option = void (*)(IPCIDR&, bool);
  // Parses the payload as a prefix (the address need not be masked); "payloadRule error" else.
  static Result<RulePtr> New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve);

  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return prefix_.String(); }
  constant::RuleType RuleType() const override {
    return is_src_ ? constant::RuleType::kSrcIPCIDR : constant::RuleType::kIPCIDR;
  }

 private:
  IPCIDR(common::net::Prefix prefix, std::string adapter, bool is_src, bool no_resolve)
      : prefix_(std::move(prefix)), adapter_(std::move(adapter)), is_src_(is_src), no_resolve_(no_resolve) {}
  common::net::Prefix prefix_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

// Compares the low-order end of the address: with the length written after "/", that many
// trailing bits must equal the payload's.
class IPSuffix final : public Base {
 public:
  static Result<RulePtr> New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve);

  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return is_src_ ? constant::RuleType::kSrcIPSuffix : constant::RuleType::kIPSuffix;
  }
  static bool Test(const common::net::IPAddr& ip, const common::net::IPAddr& suffix, int bits);

 private:
  IPSuffix(common::net::IPAddr ip, int bits, std::string payload, std::string adapter, bool is_src, bool no_resolve)
      : ip_(std::move(ip)),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        is_src_(is_src),
        no_resolve_(no_resolve) {}
  common::net::IPAddr ip_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

// The AS number of the address (from the ASN database) equals the payload. Every evaluation with
// an address leaves "<number> <organisation>" in SrcIPASN or DstIPASN.
class ASN final : public Base {
 public:
  // Makes sure the ASN database is present first ("can't initial ASN: %s" logged and returned).
  static Result<RulePtr> New(std::string_view payload, std::string adapter, bool is_src, bool no_resolve);

  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return is_src_ ? constant::RuleType::kSrcIPASN : constant::RuleType::kIPASN;
  }

 private:
  ASN(std::string asn, std::string adapter, bool is_src, bool no_resolve)
      : asn_(std::move(asn)), adapter_(std::move(adapter)), is_src_(is_src), no_resolve_(no_resolve) {}
  std::string asn_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_;
};

}  // namespace ferrox::rules
