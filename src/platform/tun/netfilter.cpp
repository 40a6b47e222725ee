#include "platform/tun/netfilter.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <span>

#include <fmt/format.h>

extern char** environ;

namespace ferrox::platform::tun {

namespace {

// Destinations on an interface's own link: neighbour discovery, DHCP, local group chatter. They
// never had a route into the device worth holding them to.
constexpr std::array<const char*, 2> kLinkScoped4 = {"224.0.0.0/24", "255.255.255.255/32"};
constexpr std::array<const char*, 3> kLinkScoped6 = {"fe80::/10", "ff01::/16", "ff02::/16"};

// Where the programs live when the engine's PATH does not name the system directories.
constexpr const char* kSystemDirs[] = {"/usr/sbin/", "/sbin/"};

std::string Chain(int table, std::string_view role) { return fmt::format("FERROX-{}-{}", table, role); }

struct Run {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `argv` with `input` on its standard input and waits for it. The child gets the default
// signal dispositions and an empty mask.
Result<Run> RunProgram(std::vector<std::string> argv, std::string_view input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Error::FromErrno(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    Error e = Error::FromErrno(errno);
    ::close(in[0]);
    ::close(in[1]);
    return e;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  for (const char* dir : kSystemDirs) {
    if (rc != ENOENT) break;
    const std::string path = dir + argv[0];
    rc = posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Error::Wrap("exec " + argv[0], Error::FromErrno(rc));
  }
  // The input is a few kilobytes at most: it fits the pipe before the program answers.
  for (size_t at = 0; at < input.size();) {
    const ssize_t n = ::write(in[1], input.data() + at, input.size() - at);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) at += static_cast<size_t>(n);
  }
  ::close(in[1]);
  Run run;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Program(int family, std::string_view name) {
  return fmt::format("{}{}", family == AF_INET6 ? "ip6" : "ip", name);
}

std::string Range(const IdRange& r, char sep) { return fmt::format("{}{}{}", r.first, sep, r.second); }

// Traffic the policy rules keep on the main table: it may leave by any interface.
void AppendExclusions(std::string& s, const std::string& chain, const FilterSpec& spec) {
  const RouteOptions& o = *spec.options;
  const bool v6 = spec.family == AF_INET6;
  for (const Prefix& p : v6 ? o.inet6_exclude : o.inet4_exclude) {
    s += fmt::format("-A {} -d {} -j RETURN\n", chain, p.Masked().String());
  }
  for (const IdRange& u : o.exclude_uid) {
    s += fmt::format("-A {} -m owner --uid-owner {} -j RETURN\n", chain, Range(u, '-'));
  }
  for (const char* proto : {"tcp", "udp"}) {
    for (const IdRange& p : o.exclude_src_port) {
      s += fmt::format("-A {} -p {} -m {} --sport {} -j RETURN\n", chain, proto, proto, Range(p, ':'));
    }
    for (const IdRange& p : o.exclude_dst_port) {
      s += fmt::format("-A {} -p {} -m {} --dport {} -j RETURN\n", chain, proto, proto, Range(p, ':'));
    }
  }
}

void AppendStrict(std::string& s, const FilterSpec& spec) {
  const RouteOptions& o = *spec.options;
  const bool v6 = spec.family == AF_INET6;
  const std::string strict = Chain(o.table, "STRICT"), refuse = Chain(o.table, "REFUSE");
  s += fmt::format(":{} - [0:0]\n:{} - [0:0]\n", strict, refuse);
  s += fmt::format("-A {} -o {} -j RETURN\n-A {} -o lo -j RETURN\n", strict, spec.device, strict);
  if (o.own_mark != 0) s += fmt::format("-A {} -m mark --mark {} -j RETURN\n", strict, o.own_mark);
  const std::span<const char* const> link =
      v6 ? std::span<const char* const>(kLinkScoped6) : std::span<const char* const>(kLinkScoped4);
  for (const char* p : link) s += fmt::format("-A {} -d {} -j RETURN\n", strict, p);
  AppendExclusions(s, strict, spec);
  // Local traffic is selected by the include lists as the policy rules select it ("lo" being the
  // host's own interface), or all of it when they are empty; excluding "lo" leaves all of it alone.
  auto has_lo = [](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), "lo") != l.end(); };
  const auto& ifs = o.include_interface;
  const bool all = (o.include_uid.empty() && ifs.empty() && o.include_mac.empty()) || has_lo(ifs);
  if (!has_lo(o.exclude_interface)) {
    if (all) s += fmt::format("-A {} -j {}\n", strict, refuse);
    for (const IdRange& u : all ? std::vector<IdRange>{} : o.include_uid) {
      s += fmt::format("-A {} -m owner --uid-owner {} -j {}\n", strict, Range(u, '-'), refuse);
    }
  }
  // Only what the device's table holds: other destinations were never routed into it.
  const auto& routes = v6 ? o.inet6_routes : o.inet4_routes;
  if (!spec.served || routes.empty()) {
    s += fmt::format("-A {} -j DROP\n", refuse);
  } else {
    for (const Prefix& p : routes) s += fmt::format("-A {} -d {} -j DROP\n", refuse, p.Masked().String());
  }
  s += fmt::format("-I OUTPUT -j {}\n", strict);
}

// A chain's jumps, then the chain itself; steps with nothing to remove fail harmlessly.
void RemoveChain(int family, const std::string& table, const std::string& parent, const std::string& chain) {
  const std::string prog = Program(family, "tables");
  // A jump may have been added more than once; each deletion takes one.
  for (int i = 0; i < 16; ++i) {
    auto r = RunProgram({prog, "-w", "5", "-t", table, "-D", parent, "-j", chain}, {});
    if (!r || r->status != 0) break;
  }
  (void)RunProgram({prog, "-w", "5", "-t", table, "-F", chain}, {});
  (void)RunProgram({prog, "-w", "5", "-t", table, "-X", chain}, {});
}

}  // namespace

bool NeedsFilter(const RouteOptions& options) {
  return options.strict_route || !options.include_mac.empty() || !options.exclude_mac.empty();
}

std::string FilterScript(const FilterSpec& spec) {
  const RouteOptions& o = *spec.options;
  std::string s;
  if (!o.include_mac.empty() || !o.exclude_mac.empty()) {
    const std::string mac = Chain(o.table, "MAC");
    s += fmt::format("*mangle\n:{} - [0:0]\n", mac);
    // Exclusion last: a hardware address on both lists is left alone.
    for (const std::string& m : o.include_mac) {
      s += fmt::format("-A {} -m mac --mac-source {} -j MARK --set-mark {}\n", mac, m, o.include_mac_mark);
    }
    for (const std::string& m : o.exclude_mac) {
      s += fmt::format("-A {} -m mac --mac-source {} -j MARK --set-mark {}\n", mac, m, o.exclude_mac_mark);
    }
    s += fmt::format("-I PREROUTING -j {}\nCOMMIT\n", mac);
  }
  if (o.strict_route) {
    s += "*filter\n";
    AppendStrict(s, spec);
    s += "COMMIT\n";
  }
  return s;
}

Error InstallFilter(const FilterSpec& spec) {
  const std::string prog = Program(spec.family, "tables-restore");
  auto r = RunProgram({prog, "--wait=5", "--noflush"}, FilterScript(spec));
  if (!r) return r.error();
  if (r->status != 0) return Error::Format("{}: exit status {}: {}", prog, r->status, r->output);
  return {};
}

Error RemoveFilter(int family, int table) {
  // One listing tells whether there is anything to remove (mostly there is not). Where it cannot
  // be listed, nothing of ours can have been installed.
  const std::string stem = Chain(table, "");
  auto listing = RunProgram({Program(family, "tables-save")}, {});
  if (!listing || listing->status != 0 || listing->output.find(stem) == std::string::npos) return {};
  RemoveChain(family, "mangle", "PREROUTING", Chain(table, "MAC"));
  RemoveChain(family, "filter", "OUTPUT", Chain(table, "STRICT"));
  RemoveChain(family, "filter", "OUTPUT", Chain(table, "REFUSE"));
  listing = RunProgram({Program(family, "tables-save")}, {});
  if (listing && listing->output.find(stem) != std::string::npos) {
    return Error::Format("{}: chains {}* still installed", Program(family, "tables"), stem);
  }
  return {};
}

}  // namespace ferrox::platform::tun
