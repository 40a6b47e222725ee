// v2ray as a VMess peer on loopback: its JSON configuration for a VMess server (freedom behind it)
// or a VMess client (a dokodemo-door in front pointing at a fixed target), written to a file of
// the test's own and started by PeerProcess.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/peer_process.hpp"

namespace ferrox::test {

inline constexpr std::string_view kVmessTestUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A v2ray process running a configuration file that goes with it.
class V2ray {
 public:
  explicit V2ray(const std::string& json) {
    static int serial = 0;
    path_ = ::testing::TempDir() + "ferrox-v2ray-vmess-" + std::to_string(getpid()) + "-" +
            std::to_string(serial++) + ".json";
    std::ofstream(path_) << json;
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", path_});
  }
  ~V2ray() {
    process_.reset();
    std::remove(path_.c_str());
  }
  PeerProcess& process() { return *process_; }

  // A VMess server on `port` for one user, relaying to wherever the client asks. `stream`: the
  // streamSettings object ("" for plain TCP).
  static std::string Server(uint16_t port, int alter_id, std::string_view stream = "") {
    return fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"vmess",)"
        R"("settings":{{"clients":[{{"id":"{}","alterId":{}}}]}}{}}}],"outbounds":[{{"protocol":"freedom"}}]}})",
        port, kVmessTestUser, alter_id, stream.empty() ? "" : fmt::format(R"(,"streamSettings":{})", stream));
  }
  // A dokodemo-door on `local` (TCP and UDP) to 127.0.0.1:`target`, through a VMess client to
  // 127.0.0.1:`server`.
  static std::string Client(uint16_t local, uint16_t target, uint16_t server, int alter_id,
                            std::string_view security, std::string_view stream = "") {
    return fmt::format(
        R"({{"log":{{"loglevel":"none"}},"inbounds":[{{"listen":"127.0.0.1","port":{},"protocol":"dokodemo-door",)"
        R"("settings":{{"address":"127.0.0.1","port":{},"network":"tcp,udp"}}}}],)"
        R"("outbounds":[{{"protocol":"vmess","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},)"
        R"("users":[{{"id":"{}","alterId":{},"security":"{}"}}]}}]}}{}}}]}})",
        local, target, server, kVmessTestUser, alter_id, security,
        stream.empty() ? "" : fmt::format(R"(,"streamSettings":{})", stream));
  }

 private:
  std::string path_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace ferrox::test
