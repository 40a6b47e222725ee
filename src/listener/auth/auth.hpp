// The stores through which the local proxy servers reach their current authenticator: the
// process-wide store that the configuration's `authentication` list fills, a store that never
// authenticates, and private stores of named inbounds with users of their own.
#pragma once

#include <memory>

#include "component/auth/authenticator.hpp"

namespace ferrox::listener::auth {

using component::auth::AuthenticatorPtr;

// Servers ask Authenticator once per connection (HTTP) or handshake (SOCKS), so a replaced
// authenticator affects new connections only. Both operations are safe from any thread: a reader
// sees the old or the new authenticator, never a mixture.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The held authenticator; nullptr means no authentication.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);

// Holds the top-level users; no authenticator until a configuration with users is applied. A
// server using it is also under the LAN gate.
const AuthStorePtr& DefaultAuthStore();
// Never authenticates; SetAuthenticator does nothing.
const AuthStorePtr& NilAuthStore();

}  // namespace ferrox::listener::auth
