#include "context/dns.hpp"

#include <cstring>
#include <random>

#include "base/thread_engine.hpp"

namespace ferrox::context {

// The id only tells queries apart, so a per-thread generator serves: the cryptographic one takes a
// process-wide lock and a system call on every query, a large part of a cached answer's cost.
DNSContext::DNSContext(ContextPtr parent) : parent_(std::move(parent)), id_{} {
  auto& gen = ThreadEngine<std::mt19937_64>();
  const uint64_t halves[2] = {gen(), gen()};
  static_assert(sizeof(halves) == sizeof(id_));
  std::memcpy(id_.data(), halves, sizeof(halves));
  id_[6] = static_cast<uint8_t>((id_[6] & 0x0f) | 0x40);  // version 4
  id_[8] = static_cast<uint8_t>((id_[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

void DNSContext::SetType(std::string type) {
  std::lock_guard lock(mu_);
  tp_ = std::move(type);
}

std::string DNSContext::Type() const {
  std::lock_guard lock(mu_);
  return tp_;
}

}  // namespace ferrox::context
