// Who may use a local listener: the user store the SOCKS and HTTP handshakes ask.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ferrox::component::auth {

// Built once and never changed, so Verify and Users may be called from any task at once.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
  virtual std::vector<std::string> Users() const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// Accepts every user name and password; lists no users.
const AuthenticatorPtr& AlwaysValid();

// One user of the `authentication` list.
struct AuthUser {
  std::string User;
  std::string Pass;
};

// An authenticator over the users in list order: a later entry with a name seen before replaces
// its password, and Users lists every name as given (repeats included). An empty list gives no
// authenticator at all (nullptr), so servers ask for no credentials.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace ferrox::component::auth
