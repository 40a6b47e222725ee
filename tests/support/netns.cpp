#include "support/netns.hpp"

#include "common/runtime/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ferrox::testing {

bool Sh(const std::string& cmd) {
  std::string full = cmd + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) std::fprintf(stderr, "[netns] `%s` failed (%d): %s\n", cmd.c_str(), rc, out.c_str());
  return rc == 0;
}

std::unique_ptr<NetNs> NetNs::Create(const std::string& tag) {
  static std::atomic<int> counter{0};
  std::string name = "ferrox-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (!Sh("ip netns add " + name)) return nullptr;
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (!ns->Exec("ip link set lo up")) return nullptr;
  return ns;
}

NetNs::~NetNs() { Sh("ip netns del " + name_); }

bool NetNs::Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " sh -c '" + cmd + "'"); }

NetNs::Scope::Scope(const NetNs& ns) {
  // A thread starts in the namespace of the thread that creates it: the engine's I/O threads and
  // blocking pool, created lazily, must not first come to life inside this scope, or they (and every
  // later test of the process) would stay in the test's namespace.
  common::runtime::IoExecutor();
  common::runtime::BlockingPool();
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/var/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = saved_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

NetNs::Scope::~Scope() {
  if (saved_ >= 0) {
    if (ok_) ::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

}  // namespace ferrox::testing
