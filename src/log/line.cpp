/*
 * Builds the printed line of a record from its time, level and message, quoting a value only when
 * a character in it calls for that.
 */
#include "log/line.hpp"

#include "base/text.hpp"

namespace ferrox::log {
namespace {

bool NeedsQuoting(std::string_view value) {
  // Unsigned, so that bytes of non-ASCII text compare as 128 and above and lead to quoting.
  for (unsigned char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// ANSI colours of the level word: grey, cyan, yellow, red.
std::string_view ColorOf(std::string_view level) {
  if (level == "debug") return "\x1b[37m";
  if (level == "info") return "\x1b[36m";
  if (level == "warning") return "\x1b[33m";
  return "\x1b[31m";
}

}  // namespace

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::string FormatLine(const Time& t, std::string_view level, std::string_view msg, bool color) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += "time=";
  // The time has colons, which are not plain characters, so it comes out quoted.
  AppendValue(line, t.Format3339Nano9());
  line += " level=";
  if (color) {
    // The colour codes bypass AppendValue, which would quote the escape characters.
    line += ColorOf(level);
    line += level;
    line += "\x1b[0m";
  } else {
    line += level;
  }
  line += " msg=";
  AppendValue(line, msg);
  line += '\n';
  return line;
}

}  // namespace ferrox::log
