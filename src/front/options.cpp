/*
 * Turns the command line and a few facts about the process into one Options value, or into an
 * error text. The caller takes an Environment from FromProcess first and passes it to
 * ParseOptions, which reads no variables itself. Explicit arguments win, and the environment only
 * fills what they left empty.
 */
#include "front/options.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ferrox::front {

const char* const kUsage =
    R"(Usage: ferrox-front [--home DIR] [--core PATH] [--keep-going] [--verbose]

Starts the engine (core), applies DIR/config.yaml and prints what the engine reports, one line
per event. Ctrl-C stops the engine and ferrox-front.

  --home DIR    the engine's home directory (default: $FERROX_HOME, else ~/.config/ferrox);
                a default config.yaml is written there when it has none
  --core PATH   the engine program (default: core beside ferrox-front)
  --keep-going  when config.yaml is refused, keep the engine running on its built-in defaults
                (no proxy port, no DNS listener, no controller) instead of stopping
  --verbose     also print the engine's own output lines, a line per connection and the
                engine's replies
  -h, --help    print this text and exit

Exit status: 0 when stopped, 1 when config.yaml was refused or the engine could not run,
2 when the arguments are not understood.
)";

namespace {

const char* const kNeedsValue = "needs a value";
const char* const kUnknown = "unknown argument";

std::string Getenv(const char* name) {
  // getenv returns null for an unset name, which std::string must not be built from; unset and
  // empty therefore look the same to the parser.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env{.ferrox_home = Getenv("FERROX_HOME"), .user_home = Getenv("HOME"), .self_dir = "."};
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for the zero written below. On failure
  // self_dir stays ".", and the default engine is "./core".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = 0;
    env.self_dir = std::filesystem::path(buf).parent_path().string();
  }
  return env;
}

std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args, const Environment& env) {
  Options o;
  // The loop goes on after --help, so an unknown argument behind it is still an error. When --home
  // or --core is repeated, the last one wins.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--keep-going") {
      o.keep_going = true;
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--home" || arg == "--core") {
      // An empty value or a flag in its place is a slip, not a choice of the current directory.
      if (i + 1 == args.size() || args[i + 1].empty() || args[i + 1].starts_with("--")) {
        return arg + " " + kNeedsValue;
      }
      (arg == "--home" ? o.home : o.core) = args[++i];
    } else {
      return std::string(kUnknown) + ": " + arg;
    }
  }
  if (o.home.empty()) o.home = env.ferrox_home;
  if (o.home.empty()) o.home = (env.user_home.empty() ? std::string(".") : env.user_home) + "/.config/ferrox";
  // Normalising is purely textual and leaves symbolic links alone: "a/../b/" given in /srv becomes
  // "/srv/b/", and the next line drops the last slash. The size test there keeps "/" itself whole.
  o.home = std::filesystem::absolute(o.home).lexically_normal().string();
  if (o.home.size() > 1 && o.home.back() == '/') o.home.pop_back();
  if (o.core.empty()) o.core = env.self_dir + "/core";
  return o;
}

}  // namespace ferrox::front
