// Process-wide resource limits.
#pragma once

#include "base/error.hpp"

namespace ferrox::platform {

// Raises the soft limit on open descriptors to the hard one. Every proxied connection holds two
// descriptors or more, and the usual soft default (1024) is far below what the kernel allows an
// unprivileged process. The entry point calls it before any I/O.
Error RaiseDescriptorLimit();

}  // namespace ferrox::platform
