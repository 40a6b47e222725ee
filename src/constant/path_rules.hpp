// The running system's path rules, for the paths users give (Resolve, the safe-path test, hashed
// provider paths). Each system has its own form: "/" alone on Linux (path_rules.cpp), drives,
// shares, both separators and case-blind names on Windows (path_rules_windows.cpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace ferrox::constant::path_rules {

// The separator of path lists such as SAFE_PATHS (":" on Linux, ";" on Windows).
extern const char kListSeparator;

bool IsAbs(std::string_view path);
// The non-empty parts joined with the system's separator and cleaned.
std::string Join(std::initializer_list<std::string_view> parts);
// The relative path from `base` to `target`, or nullopt when there is none.
std::optional<std::string> Rel(std::string_view base, std::string_view target);
// True when the relative path stays below its base.
bool IsLocal(std::string_view path);

}  // namespace ferrox::constant::path_rules
