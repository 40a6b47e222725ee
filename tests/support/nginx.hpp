// nginx on loopback as a test peer: the shared part of its configuration (in the foreground, one
// process, logs to its output, temporary paths in its directory), free ports for its `listen`
// lines, every wait bounded; stopped when the object goes. Tests first require the program
// (FERROX_REQUIRE_PROGRAM("nginx")).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.hpp"
#include "support/test_ca.hpp"

namespace ferrox::test {

class Nginx {
 public:
  // The configuration and temporary files go to `dir` (created), or to a temporary directory of
  // the object's own when empty.
  explicit Nginx(std::string dir = {});
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::string& Dir() const { return dir_; }
  // A free loopback port for a `listen` line; Start waits until it accepts connections.
  uint16_t NewPort();
  // Starts nginx with `http` as the body of its http block (server blocks, log formats). Access
  // logging is off unless a server block turns it on. False (and a test failure with nginx's
  // output) when a port did not come up.
  bool Start(const std::string& http);
  bool Ready() const { return ready_; }

 private:
  std::optional<TempDir> own_;
  std::string dir_;
  std::vector<uint16_t> ports_;
  std::unique_ptr<PeerProcess> process_;
  bool ready_ = false;
};

}  // namespace ferrox::test
