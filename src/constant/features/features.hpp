// Build and platform facts, recorded once at process start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferrox::constant::features {

// The running kernel's release, read once: its major, minor and patch numbers (uname), 0 when
// unreadable. The switches that depend on the system (fast open, keep-alive options, the system
// certificate store) read Linux facts of their own.
struct KernelVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};
const KernelVersion& OSVersion();

}  // namespace ferrox::constant::features
