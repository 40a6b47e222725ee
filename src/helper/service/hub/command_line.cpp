/*
 * Builds the command line and environment for starting the engine: one quoted path, one argument
 * escaped by the Windows rules, and a list of variables with at most one of them replaced.
 */
#include "helper/service/hub/command_line.hpp"

#include "base/text.hpp"

namespace ferrox::helper::service::hub {

// Backslashes are held back until the next character shows their meaning: a\"b becomes a\\\"b,
// while C:\dir stays as it is.
std::string QuoteWindowsArgument(std::string_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a double quote: there each stands for half of itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(quoted ? 2 * backslashes : backslashes, '\\');
  if (quoted) out += '"';
  return out;
}

std::string EngineCommandLine(std::string_view path, std::string_view arg) {
  std::string line = "\"";
  line += path;
  line += "\" ";
  line += QuoteWindowsArgument(arg);
  return line;
}

std::vector<std::string> EngineEnvironment(std::vector<std::string> entries, const std::optional<std::string>& home_dir) {
  if (!home_dir) return entries;
  static constexpr std::string_view kName = "SAFE_PATHS";
  std::vector<std::string> out;
  out.reserve(entries.size() + 1);
  for (std::string& e : entries) {
    // The search skips the first character because Windows has entries whose names begin with '=',
    // such as =C:=C:\dir.
    const size_t eq = e.find('=', 1);
    if (eq != std::string::npos && EqualFoldASCII(std::string_view(e).substr(0, eq), kName)) continue;
    out.push_back(std::move(e));
  }
  out.push_back(std::string(kName) + "=" + *home_dir);
  return out;
}

}  // namespace ferrox::helper::service::hub
