/*
 * Keeps two separate lists, one of OpenSSL sessions and one of the own engine's, under one mutex
 * and with one capacity applied to each. Storing puts an entry at the front and drops the back one
 * when the list is over capacity; looking up leaves the order alone.
 */
#include "component/tls/session_cache.hpp"

#include <openssl/ssl.h>

namespace ferrox::component::tls {

ClientSessionCache::~ClientSessionCache() {
  for (auto& [key, session] : entries_) SSL_SESSION_free(session);
}

void ClientSessionCache::Put(const std::string& key, SSL_SESSION* session) {
  // Taken before the old entry is freed: storing the same session again could otherwise drop its
  // last reference.
  SSL_SESSION_up_ref(session);
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      SSL_SESSION_free(it->second);
      entries_.erase(it);
      break;
    }
  }
  entries_.emplace_front(key, session);
  if (entries_.size() > capacity_) {
    SSL_SESSION_free(entries_.back().second);
    entries_.pop_back();
  }
}

SSL_SESSION* ClientSessionCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto& [k, session] : entries_) {
    if (k == key) {
      // Done under the lock, so that a concurrent Put cannot free the session before the caller
      // has its reference.
      SSL_SESSION_up_ref(session);
      return session;
    }
  }
  return nullptr;
}

void ClientSessionCache::PutOwn(const std::string& key, std::shared_ptr<const engine::Session> session) {
  std::lock_guard lock(mu_);
  std::erase_if(own_, [&](const auto& e) { return e.first == key; });
  own_.emplace_front(key, std::move(session));
  if (own_.size() > capacity_) own_.pop_back();
}

std::shared_ptr<const engine::Session> ClientSessionCache::GetOwn(const std::string& key) {
  std::lock_guard lock(mu_);
  for (auto& [k, session] : own_) {
    if (k == key) return session;
  }
  return nullptr;
}

}  // namespace ferrox::component::tls
