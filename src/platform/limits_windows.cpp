#include "platform/limits.hpp"

namespace ferrox::platform {

// Windows sets no per-process ceiling on sockets below what memory allows: nothing to raise.
Error RaiseDescriptorLimit() { return {}; }

}  // namespace ferrox::platform
