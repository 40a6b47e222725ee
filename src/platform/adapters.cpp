/*
 * Fails with kNoSupport, so callers can tell this from an empty list.
 */
#include "platform/adapters.hpp"

namespace ferrox::platform {

Result<std::vector<Adapter>> ReadAdapters() {
  return Error::New("adapter list: not supported on current platform", ErrorKind::kNoSupport);
}

}  // namespace ferrox::platform
