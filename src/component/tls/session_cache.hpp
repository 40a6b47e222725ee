// Client sessions kept for resumption, least recently stored dropped first.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

typedef struct ssl_session_st SSL_SESSION;

namespace ferrox::component::tls {

namespace engine {
struct Session;
}

class ClientSessionCache {
 public:
  explicit ClientSessionCache(size_t capacity = 64) : capacity_(capacity) {}
  ~ClientSessionCache();
  ClientSessionCache(const ClientSessionCache&) = delete;
  ClientSessionCache& operator=(const ClientSessionCache&) = delete;

  // Stores `session` under `key` (taking a reference of its own), replacing an older one.
  void Put(const std::string& key, SSL_SESSION* session);
  // A new reference to the session stored under `key` (the caller frees it), or nullptr.
  SSL_SESSION* Get(const std::string& key);

  // The same for sessions of our own TLS 1.3 engine, kept apart from OpenSSL's.
  void PutOwn(const std::string& key, std::shared_ptr<const engine::Session> session);
  std::shared_ptr<const engine::Session> GetOwn(const std::string& key);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::list<std::pair<std::string, SSL_SESSION*>> entries_;  // newest first
  std::list<std::pair<std::string, std::shared_ptr<const engine::Session>>> own_;  // newest first
};

}  // namespace ferrox::component::tls
