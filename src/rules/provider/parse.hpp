// Readers that fill a rule strategy from a provider body (YAML, text or the binary vrz form) or
// from an inline list of lines.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "constant/provider/interface.hpp"
#include "rules/provider/strategy.hpp"

namespace ferrox::rules::provider {

using constant::provider::RuleFormat;

// Reset, Insert of every non-empty line in order (lines are not trimmed), FinishInsert.
void RulesParseInline(const std::vector<std::string>& lines, RuleStrategy& strategy);

// Resets `strategy` and fills it from `body`. YAML bodies are read line by line after a header
// line (payload: or rules:); text bodies take one trimmed entry per line, skipping blank lines and
// "#" or "//" comments. Errors: "file must have a `payload` field", "invalid format", and those of
// RulesVrzParse.
Error RulesParse(std::span<const uint8_t> body, RuleStrategy& strategy, RuleFormat format);

// The binary form: one zstd stream holding "VRZ", version 1, the behaviour byte, the entry count,
// an extra block that is skipped, then the domain set or the range set. Errors: "invalid format"
// (no binary form for the strategy), the decompressor's errors, "invalid VrzMagic bytes",
// "invalid behavior", "length is invalid", "version is invalid", and read errors of a stream that
// ends early. Counts in the file are never trusted for allocations.
Error RulesVrzParse(std::span<const uint8_t> body, RuleStrategy& strategy);

}  // namespace ferrox::rules::provider
