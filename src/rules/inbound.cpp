/*
 * Turns a "/"-separated payload into a list when the rule is built, then looks up one field of the
 * connection's record in it. The three New functions share SplitEntries, so a single empty entry
 * rejects the whole rule. The original payload text travels along for display.
 */
#include "rules/inbound.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace ferrox::rules {
namespace {

// The payload split at every "/", each entry trimmed; `empty_error` for an empty entry.
Result<std::vector<std::string>> SplitEntries(std::string_view payload, std::string_view empty_error) {
  std::vector<std::string> out;
  for (std::string_view entry : Split(payload, '/')) {
    // Trimming precedes the emptiness test, so "u1 / u2" gives "u1" and "u2", while "u1/ /u2"
    // fails just as "u1//u2" does.
    entry = TrimSpace(entry);
    if (entry.empty()) return Error::New(std::string(empty_error));
    out.emplace_back(entry);
  }
  return out;
}

// Entries made by SplitEntries are never empty, so a connection with an empty user or listener
// name cannot match a rule built by New.
bool Listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<RulePtr> InUser::New(std::string_view payload, std::string adapter) {
  auto users = TRY(SplitEntries(payload, "in user couldn't be empty"));
  return RulePtr(std::make_shared<InUser>(std::move(users), std::move(adapter), std::string(payload)));
}

Task<RuleMatch> InUser::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(Listed(users_, metadata.InUser), adapter_);
}

Result<RulePtr> InName::New(std::string_view payload, std::string adapter) {
  auto names = TRY(SplitEntries(payload, "in name couldn't be empty"));
  return RulePtr(std::make_shared<InName>(std::move(names), std::move(adapter), std::string(payload)));
}

Task<RuleMatch> InName::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(Listed(names_, metadata.InName), adapter_);
}

Result<RulePtr> InType::New(std::string_view payload, std::string adapter) {
  const auto entries = TRY(SplitEntries(payload, "in type couldn't be empty"));
  std::vector<constant::Type> types;
  for (const std::string& entry : entries) {
    const std::string upper = ToUpperASCII(entry);
    // Handled before ParseType because one word yields two kinds: "socks" adds kSocks4 and
    // kSocks5. Listing a kind twice does no harm, as the search stops at the first hit.
    if (upper == "SOCKS") {
      types.push_back(constant::Type::kSocks4);
      types.push_back(constant::Type::kSocks5);
      continue;
    }
    // One unknown keyword ends New with its error, so no rule is built from the entries that were
    // understood.
    types.push_back(TRY(constant::ParseType(upper)));
  }
  return RulePtr(std::make_shared<InType>(std::move(types), std::move(adapter), ToUpperASCII(payload)));
}

Task<RuleMatch> InType::Match(Metadata& metadata, const RuleMatchHelper&) {
  co_return Answer(std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_);
}

}  // namespace ferrox::rules
