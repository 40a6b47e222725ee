// The client's side of address validation: the tokens servers hand out in NEW_TOKEN frames, kept
// per origin so that the next connection to that server shows one in its first Initial and is
// spared the anti-amplification wait.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ferrox::transport::quic {

// Tokens by origin. Each token is used once, the newest first; a new origin beyond the limit
// pushes out the one used longest ago, and a new token beyond an origin's limit its oldest. Any
// thread.
class TokenStore {
 public:
  TokenStore(size_t max_origins, size_t tokens_per_origin)
      : max_origins_(max_origins), per_origin_(tokens_per_origin) {}

  void Put(const std::string& origin, std::vector<uint8_t> token);
  // The newest token of `origin`, taken out of the store; none when it holds none.
  std::optional<std::vector<uint8_t>> Pop(const std::string& origin);

 private:
  using Entry = std::pair<std::string, std::deque<std::vector<uint8_t>>>;
  std::list<Entry>::iterator Find(const std::string& origin);

  std::mutex mu_;
  const size_t max_origins_;
  const size_t per_origin_;
  std::list<Entry> origins_;  // used most recently first
};

using TokenStorePtr = std::shared_ptr<TokenStore>;

// The key a client keeps a server's tokens under: the name it asked for and the address it dialed.
inline std::string TokenOrigin(const std::string& server_name, const std::string& address) {
  return server_name + " " + address;
}

}  // namespace ferrox::transport::quic
