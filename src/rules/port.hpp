// SRC-PORT, DST-PORT and IN-PORT: the connection's source port, destination port or the port of
// the inbound listener lies in one of the payload's ranges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/utils/ranges.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

class Port final : public Base {
 public:
  // `type` is kSrcPort, kDstPort or kInPort. The payload is a range list ("80/443", "1000-2000");
  // "*" (no ranges) is refused with "payloadRule error", a bad list with "payloadRule error, "
  // followed by the range parser's text.
  static Result<RulePtr> New(std::string_view port, std::string adapter, constant::RuleType type);

  Port(std::string adapter, std::string port, constant::RuleType type, common::utils::IntRanges<uint16_t> ranges)
      : adapter_(std::move(adapter)), port_(std::move(port)), type_(type), ranges_(std::move(ranges)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType type_;
  common::utils::IntRanges<uint16_t> ranges_;
};

}  // namespace ferrox::rules
