/*
 * Checks a connection's port against ranges parsed once, when the rule is built; the rule type
 * chooses which port.
 */
#include "rules/port.hpp"

namespace ferrox::rules {

Result<RulePtr> Port::New(std::string_view port, std::string adapter, constant::RuleType type) {
  auto ranges = common::utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges) {
    // Adds the range parser's reason to the text while still wrapping ErrPayloadRule, the same
    // error an empty list gives.
    return Error::WrapText(fmt::format("{}, {}", ErrPayloadRule().Message(), ranges.error().Message()),
                           ErrPayloadRule());
  }
  if (ranges->empty()) return ErrPayloadRule();
  return RulePtr(std::make_shared<Port>(std::move(adapter), std::string(port), type, std::move(*ranges)));
}

Task<RuleMatch> Port::Match(Metadata& metadata, const RuleMatchHelper&) {
  // The destination port stands unless the type names another one.
  uint16_t port = metadata.DstPort;
  if (type_ == constant::RuleType::kSrcPort) port = metadata.SrcPort;
  if (type_ == constant::RuleType::kInPort) port = metadata.InPort;
  co_return Answer(ranges_.Check(port), adapter_);
}

}  // namespace ferrox::rules
