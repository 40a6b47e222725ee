// Rules on the connection's host name: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX and
// DOMAIN-WILDCARD. The first four test the sniffed host when there is one, else Host; the
// wildcard tests Host only. None changes the letter case of the host: the parser lower-cases the
// payloads of the byte-comparing four, so a host that still carries capitals does not match them,
// while DOMAIN-REGEX ignores case.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "rules/base.hpp"
#include "rules/regexp.hpp"

namespace ferrox::rules {

// The host equals the domain byte for byte.
class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// The host is the suffix, or ends with "." and the suffix.
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }

  static bool Test(std::string_view host, std::string_view suffix);

 private:
  std::string suffix_;
  std::string adapter_;
};

// The keyword occurs anywhere in the host.
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

// The expression matches somewhere in the host, letter case ignored.
class DomainRegex final : public Base {
 public:
  // Compiles `regex` (not lower-cased); fails with the engine's compile error.
  static Result<RulePtr> New(std::string_view regex, std::string adapter);

  DomainRegex(RegexpPtr regex, std::string adapter) : regex_(std::move(regex)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  // The expression as written, letter case kept.
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainRegex; }

 private:
  RegexpPtr regex_;
  std::string adapter_;
};

// The glob matches Host (never the sniffed host).
class DomainWildcard final : public Base {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : pattern_(std::move(pattern)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  Task<RuleMatch> Match(Metadata& metadata, const RuleMatchHelper& helper) override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainWildcard; }

 private:
  std::string pattern_;
  std::string adapter_;
};

}  // namespace ferrox::rules
