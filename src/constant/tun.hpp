// The network stack that serves the TUN device.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "constant/enum_text.hpp"

namespace ferrox::constant {

enum class TUNStack : int {
  kGvisor = 0,  // "gVisor": the user-space stack
  kSystem = 1,  // "System": the kernel's own TCP terminates each flow
  kMixed = 2,   // "Mixed": the kernel for TCP, the user-space stack for UDP
};

// "gVisor", "System", "Mixed" with their capitals; "unknown" otherwise.
std::string_view String(TUNStack s);
inline std::string_view MarshalText(TUNStack s) { return String(s); }
// Case-insensitive; an unknown text fails with "invalid tun stack".
Error UnmarshalText(TUNStack& out, std::string_view text);
constexpr std::string_view TypeNameOf(const TUNStack*) { return "TUNStack"; }

}  // namespace ferrox::constant

FERROX_FORMAT_AS_STRING(ferrox::constant::TUNStack);
