/*
 * Parses the mark ranges once when the rule is built, so a match is just a range check on the
 * connection's mark.
 */
#include "rules/dscp.hpp"

namespace ferrox::rules {

Result<RulePtr> DSCP::New(std::string_view payload, std::string adapter) {
  auto ranges = common::utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges) return Error::Wrap("parse DSCP rule fail", ranges.error());
  // The uint8_t parser admits values up to 255 but a DSCP mark has six bits, so a range ending at
  // 70 parses and is refused here.
  for (const auto& r : ranges->Ranges()) {
    if (r.End() > 63) return Error::New("DSCP couldn't be negative or exceed 63");
  }
  return RulePtr(std::make_shared<DSCP>(std::move(*ranges), std::string(payload), std::move(adapter)));
}

Task<RuleMatch> DSCP::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(ranges_.Check(metadata.DSCP), adapter_);
}

}  // namespace ferrox::rules
