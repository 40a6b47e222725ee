// The digest of the one engine build the helper agrees to start.
#pragma once

#include <cstdint>

namespace ferrox::helper::service::hub {

// 64 lower-case hexadecimal characters. The build generates its definition from the engine it
// links beside the helper (a test build uses the stub engine's), so no setting can change it.
extern const char kAcceptedDigest[];
// The size in bytes of the build whose digest that is.
extern const uint64_t kAcceptedSize;

}  // namespace ferrox::helper::service::hub
