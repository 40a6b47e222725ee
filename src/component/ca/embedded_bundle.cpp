#include <string_view>

namespace ferrox::component::ca {

// Root certificates compiled into the program, in PEM. The default build carries none and
// trusts what the system trusts plus the configured certificates.
extern const std::string_view kEmbeddedBundle;
const std::string_view kEmbeddedBundle = "";

}  // namespace ferrox::component::ca
