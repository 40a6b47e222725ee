#include "component/auth/authenticator.hpp"

namespace ferrox::component::auth {

namespace {
class AlwaysValidAuthenticator final : public Authenticator {
 public:
  bool Verify(std::string_view, std::string_view) const override { return true; }
  std::vector<std::string> Users() const override { return {}; }
};
}  // namespace

const AuthenticatorPtr& AlwaysValid() {
  static const AuthenticatorPtr kAlways = std::make_shared<AlwaysValidAuthenticator>();
  return kAlways;
}

}  // namespace ferrox::component::auth
