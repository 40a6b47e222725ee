// NETWORK: the connection's transport is tcp or udp.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

class NetworkType final : public Base {
 public:
  // "tcp" or "udp" in any letter case; anything else fails with "unsupported network type, only
  // TCP/UDP".
  static Result<RulePtr> New(std::string_view payload, std::string adapter);

  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::kNetwork; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

}  // namespace ferrox::rules
