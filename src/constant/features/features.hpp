// Build and platform facts, recorded once at process start and read-only afterwards.
#pragma once

#include <cstdint>
#include <string_view>

namespace ferrox::constant::features {

// The x86-64 feature level the build targets ("v1"), for the engine updater to pick the release
// file for this processor; "" when the build recorded none.
std::string_view ProcessorLevel();

// The running operating system's version, read once. These stand where the Windows major, minor
// and build numbers stand in the original design: on Linux they are the kernel release's major,
// minor and patch numbers (uname), 0 when unreadable. The switches the Windows numbers steered
// (fast open, keep-alive options, the system certificate store) take Linux facts of their own.
struct KernelVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
};
const KernelVersion& OSVersion();

}  // namespace ferrox::constant::features
