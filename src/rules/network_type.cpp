/*
 * Turns the payload into a transport value once, when the rule is built, so that matching a
 * connection is a single comparison.
 */
#include "rules/network_type.hpp"

#include "base/text.hpp"

namespace ferrox::rules {

Result<RulePtr> NetworkType::New(std::string_view payload, std::string adapter) {
  // Upper-casing a copy makes "tcp", "Tcp" and "TCP" equal; surrounding spaces are not removed
  // here.
  const std::string upper = ToUpperASCII(payload);
  if (upper == "TCP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::kTCP, std::move(adapter)));
  if (upper == "UDP") return RulePtr(std::make_shared<NetworkType>(constant::NetWork::kUDP, std::move(adapter)));
  return Error::New("unsupported network type, only TCP/UDP");
}

Task<RuleMatch> NetworkType::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(metadata.NetWork == network_, adapter_);
}

}  // namespace ferrox::rules
