// Replay protection of client hellos: per user hash, the nonces seen in the last 60 seconds. One
// store serves the whole process, so the direct handshake and the tunnel's early handshake refuse
// each other's replays too.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ferrox::transport::sudoku {

using WallTime = std::chrono::system_clock::time_point;

class NonceSet {
 public:
  static constexpr size_t kMaxEntries = 4096;
  // True when `nonce` is fresh; it is then remembered until now + ttl (60 s when ttl <= 0).
  bool Allow(const std::array<uint8_t, 16>& nonce, WallTime now, std::chrono::seconds ttl);
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::array<uint8_t, 16>, WallTime> m_;
  std::optional<WallTime> last_prune_;
};

class ReplayProtector {
 public:
  static constexpr std::chrono::seconds kTTL{60};
  // True when the hello's nonce has not been seen for this user hash ("_" for none) within 60 s.
  bool Allow(const std::string& user_hash, const std::array<uint8_t, 16>& nonce, WallTime now);

 private:
  std::mutex mu_;  // guards the map only, never held during a set's check
  std::unordered_map<std::string, std::shared_ptr<NonceSet>> users_;
};

// The process-wide store.
ReplayProtector& HandshakeReplayProtector();

}  // namespace ferrox::transport::sudoku
