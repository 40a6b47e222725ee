/*
 * Checks user name and password pairs against a map filled by the constructor, or accepts every
 * pair. NewAuthenticator picks the map-backed form for a non-empty list, while AlwaysValid hands
 * out one shared accept-all object. Verify reads the map, and Users returns a separate list that
 * keeps the given order.
 */
#include "component/auth/authenticator.hpp"

#include <map>

#include <openssl/crypto.h>

namespace ferrox::component::auth {

namespace {
class AlwaysValidAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};

class InMemoryAuthenticator final : public Authenticator {
 public:
  explicit InMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      // Assignment overwrites: for a/1 followed by a/2 the map keeps a with 2, while usernames_
      // receives a twice.
      storage_[u.User] = u.Pass;
      usernames_.push_back(u.User);
    }
  }
  bool Verify(std::string_view user, std::string_view pass) const override {
    auto it = storage_.find(user);
    if (it == storage_.end()) return false;
    const std::string& want = it->second;
    // Constant time in the password, so a client cannot learn it by timing refusals.
    return want.size() == pass.size() && CRYPTO_memcmp(want.data(), pass.data(), pass.size()) == 0;
  }
  std::vector<std::string> Users() const override { return usernames_; }

 private:
  // std::less<> lets find take the string_view directly, without a temporary std::string.
  std::map<std::string, std::string, std::less<>> storage_;
  std::vector<std::string> usernames_;
};
}  // namespace

AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<InMemoryAuthenticator>(users);
}

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr kAlways = std::make_shared<AlwaysValidAuthenticator>();
  return kAlways;
}

}  // namespace ferrox::component::auth
