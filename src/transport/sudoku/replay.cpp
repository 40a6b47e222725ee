/*
 * Refuses a nonce that returns before it expires. ReplayProtector finds or creates the user's
 * NonceSet under its own lock and releases it before the set checks and records the nonce, so one
 * user's pruning does not hold up others.
 */
#include "transport/sudoku/replay.hpp"

namespace ferrox::transport::sudoku {

bool NonceSet::Allow(const std::array<uint8_t, 16>& nonce, WallTime now, std::chrono::seconds ttl) {
  if (ttl <= std::chrono::seconds::zero()) ttl = ReplayProtector::kTTL;
  std::lock_guard lock(mu_);
  // Pruning scans the whole map, hence only at intervals or over capacity.
  if (!last_prune_ || now - *last_prune_ > ttl / 2 || m_.size() > kMaxEntries) {
    std::erase_if(m_, [&](const auto& e) { return e.second <= now; });
    last_prune_ = now;
    // Over capacity with live nonces: any of them may go; the map's order is as good as any.
    while (m_.size() > kMaxEntries) m_.erase(m_.begin());
  }
  auto it = m_.find(nonce);
  // An expired entry may still be present and must not block its nonce.
  if (it != m_.end() && now < it->second) return false;
  m_[nonce] = now + ttl;
  return true;
}

size_t NonceSet::Size() {
  std::lock_guard lock(mu_);
  return m_.size();
}

bool ReplayProtector::Allow(const std::string& user_hash, const std::array<uint8_t, 16>& nonce, WallTime now) {
  std::shared_ptr<NonceSet> set;
  {
    std::lock_guard lock(mu_);
    auto& slot = users_[user_hash.empty() ? "_" : user_hash];
    if (!slot) slot = std::make_shared<NonceSet>();
    set = slot;
  }
  return set->Allow(nonce, now, kTTL);
}

ReplayProtector& HandshakeReplayProtector() {
  static ReplayProtector store;
  return store;
}

}  // namespace ferrox::transport::sudoku
