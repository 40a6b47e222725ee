// Network namespaces for tests that need interfaces, routes and sysctls of their own. Nothing
// built here reaches the machine's own network: every namespace is new and deleted afterwards.
#pragma once

#include <memory>
#include <string>

#include "support/peer_process.hpp"

// FERROX_REQUIRE_PEER for namespaces made by NetNs::Create, which need iproute2 and root.
#define FERROX_REQUIRE_NETNS(ok) FERROX_REQUIRE_PEER(ok, "network namespaces (ip netns add, as root)")

namespace ferrox::testing {

// Runs `cmd` with /bin/sh; true when it exits 0. Output goes to the test's log on failure.
bool Sh(const std::string& cmd);

class NetNs {
 public:
  // A new namespace named ferrox-<tag>-<pid>-<n> with its loopback up; nullptr when the machine
  // does not allow it (no privilege): callers skip.
  static std::unique_ptr<NetNs> Create(const std::string& tag);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& Name() const { return name_; }
  // Runs `cmd` inside the namespace.
  bool Exec(const std::string& cmd) const;

  // While alive, the calling thread is in the namespace: sockets it opens belong there (and stay
  // there after the scope ends). Restores the thread's previous namespace.
  class Scope {
   public:
    explicit Scope(const NetNs& ns);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool ok() const { return ok_; }

   private:
    int saved_ = -1;
    bool ok_ = false;
  };

 private:
  explicit NetNs(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace ferrox::testing
