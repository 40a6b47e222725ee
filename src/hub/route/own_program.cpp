#include "hub/route/own_program.hpp"

#include <spawn.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hub/route/process.hpp"

extern char** environ;

namespace ferrox::hub::route {

std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Started by the helper, the engine runs from a sealed memory copy of the file the helper checked,
// which /proc/self/exe names ("/memfd:core (deleted)"). A restart runs that same copy again through
// the link: the file it came from may have been rewritten since, by whoever can write it.
Result<std::string> OwnExecutable() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return Error::FromCode(ec);
  if (path.starts_with("/memfd:")) return std::string(kCheckedCopy);
  return path;
}

int StartProgram(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::string program = exe;
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The child inherits the standard streams; every other descriptor is close-on-exec.
  return ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
}

}  // namespace ferrox::hub::route
