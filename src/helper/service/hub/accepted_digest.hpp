// The digest of the one engine build the helper agrees to start.
#pragma once

namespace ferrox::helper::service::hub {

// 64 lower-case hexadecimal characters. The build generates its definition from the engine it
// links beside the helper (a test build uses the stub engine's), so no setting can change it.
extern const char kAcceptedDigest[];

}  // namespace ferrox::helper::service::hub
