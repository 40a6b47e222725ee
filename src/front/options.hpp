// The command line of ferrox-front and the environment it reads: the home directory (--home, else
// $FERROX_HOME, else ~/.config/ferrox), the engine program, and two switches.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace ferrox::front {

extern const char* const kUsage;

// Exit statuses of ferrox-front.
constexpr int kExitOk = 0;       // stopped on request, or --help
constexpr int kExitFailed = 1;   // the configuration was refused, or the engine could not be run
constexpr int kExitUsage = 2;    // the command line was not understood

struct Options {
  std::string home;  // absolute
  std::string core;  // the engine program
  bool keep_going = false;  // keep the engine running on its built-in defaults when config.yaml is refused
  bool verbose = false;     // also the engine's own output, connection records and replies
  bool help = false;
};

// What the process environment supplies to the parse.
struct Environment {
  std::string ferrox_home;  // $FERROX_HOME, "" when unset
  std::string user_home;    // $HOME, "" when unset
  std::string self_dir;     // the directory of the ferrox-front program
  static Environment FromProcess();
};

// The options, or the text that says what is wrong with the arguments (argv[0] not included).
std::variant<Options, std::string> ParseOptions(const std::vector<std::string>& args, const Environment& env);

}  // namespace ferrox::front
