#include "platform/signals.hpp"

namespace ferrox::platform {

// Windows has no SIGPIPE: a write to a closed socket fails with an error code.
void IgnoreSigpipe() {}

}  // namespace ferrox::platform
