#include "context/dns.hpp"

#include <openssl/rand.h>

#include <random>

namespace ferrox::context {

DNSContext::DNSContext(ContextPtr parent) : parent_(std::move(parent)) {
  if (RAND_bytes(id_.data(), static_cast<int>(id_.size())) != 1) {
    // The id only tells queries apart in logs; a weaker source is good enough when OpenSSL's fails.
    std::random_device rd;
    for (auto& b : id_) b = static_cast<uint8_t>(rd());
  }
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
