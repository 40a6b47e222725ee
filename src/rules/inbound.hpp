// Rules on the inbound a connection came through: IN-USER (the user it authenticated), IN-NAME
// (the listener's name) and IN-TYPE (the kind of inbound). Payloads are lists separated by "/".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "rules/base.hpp"

namespace ferrox::rules {

// InUser equals one of the names exactly, letter case included.
class InUser final : public Base {
 public:
  // Entries are trimmed; an empty one fails with "in user couldn't be empty".
  static Result<RulePtr> New(std::string_view payload, std::string adapter);

  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInUser; }

 private:
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};

// InName equals one of the listener names exactly.
class InName final : public Base {
 public:
  // Entries are trimmed; an empty one fails with "in name couldn't be empty".
  static Result<RulePtr> New(std::string_view payload, std::string adapter);

  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInName; }

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// The inbound's Type is one of the listed kinds; "SOCKS" stands for both SOCKS4 and SOCKS5.
class InType final : public Base {
 public:
  // Entries are trimmed ("in type couldn't be empty") and upper-cased; one outside the inbound
  // keywords fails with "unknown type: <entry>". The payload is kept upper-cased.
  static Result<RulePtr> New(std::string_view payload, std::string adapter);

  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kInType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

}  // namespace ferrox::rules
