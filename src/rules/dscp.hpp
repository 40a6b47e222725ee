// DSCP: the connection's DSCP mark lies in one of the payload's ranges; "*" matches every mark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/utils/ranges.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

class DSCP final : public Base {
 public:
  // Fails with "parse DSCP rule fail: " and the range parser's text, or with "DSCP couldn't be
  // negative or exceed 63" for a value above 63.
  static Result<RulePtr> New(std::string_view payload, std::string adapter);

  DSCP(common::utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDSCP; }

 private:
  common::utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

}  // namespace ferrox::rules
