// How the Windows form of the engine start writes its command line and environment. Plain code,
// so that every system can test it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::helper::service::hub {

// `arg` written so that the standard Windows command-line parsing gives it back unchanged: in
// double quotes when it is empty or holds a blank or a tab, every double quote preceded by a
// backslash, and the backslashes right before a double quote or the closing quote doubled.
std::string QuoteWindowsArgument(std::string_view arg);

// The program path in double quotes, one blank, and the quoted argument (even when empty).
std::string EngineCommandLine(std::string_view path, std::string_view arg);

// The environment entries ("NAME=value") passed on to the engine: the helper's own, with SAFE_PATHS
// (its name compared without letter case, as Windows does) replaced by `home_dir` when that is
// given. Entries whose name starts with "=" (the per-drive folders) pass through.
std::vector<std::string> EngineEnvironment(std::vector<std::string> entries, const std::optional<std::string>& home_dir);

}  // namespace ferrox::helper::service::hub
