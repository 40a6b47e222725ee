/*
 * Provides two kinds of authenticator store: one keeps a replaceable authenticator in an atomic
 * pointer, the other ignores writes and answers null. The two process-wide stores are
 * function-local statics, built on first use and then shared by every caller.
 */
#include "listener/auth/auth.hpp"

#include <atomic>

namespace ferrox::listener::auth {

namespace {
class HoldingStore final : public AuthStore {
 public:
  explicit HoldingStore(AuthenticatorPtr a) : held_(std::move(a)) {}
  // The acquire load pairs with the release store below, so a reader that gets a new authenticator
  // also sees it fully built.
  AuthenticatorPtr Authenticator() const override { return held_.load(std::memory_order_acquire); }
  void SetAuthenticator(AuthenticatorPtr a) override { held_.store(std::move(a), std::memory_order_release); }

 private:
  std::atomic<AuthenticatorPtr> held_;
};

class EmptyStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};
}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator) {
  return std::make_shared<HoldingStore>(std::move(authenticator));
}

const AuthStorePtr& DefaultAuthStore() {
  static const AuthStorePtr kStore = NewAuthStore(nullptr);
  return kStore;
}

const AuthStorePtr& NilAuthStore() {
  static const AuthStorePtr kStore = std::make_shared<EmptyStore>();
  return kStore;
}

}  // namespace ferrox::listener::auth
