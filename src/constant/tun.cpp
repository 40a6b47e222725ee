/*
 * Converts the TUN stack to display text and back through two tables in enum order.
 */
#include "constant/tun.hpp"

#include "base/text.hpp"

namespace ferrox::constant {

namespace {
constexpr std::array<std::string_view, 3> kTUNStackTexts{"gVisor", "System", "Mixed"};
constexpr std::array<std::string_view, 3> kTUNStackKeys{"gvisor", "system", "mixed"};
}  // namespace

std::string_view String(TUNStack s) { return detail::EnumText(s, kTUNStackTexts, "unknown"); }

Error UnmarshalText(TUNStack& out, std::string_view text) {
  // Lowercased first to fit the keys: "gVisor" becomes "gvisor", index 0, kGvisor. On failure
  // `out` keeps its value.
  auto stack = detail::EnumFind<TUNStack>(ToLowerASCII(text), kTUNStackKeys);
  if (!stack) return Error::New("invalid tun stack");
  out = *stack;
  return {};
}

}  // namespace ferrox::constant
