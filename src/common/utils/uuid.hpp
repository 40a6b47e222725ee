// UUIDs: random (v4) ids for connections, sessions and requests; name-based (v5) ids; time-ordered
// (v6) adapter ids; and the mapping of any text to a UUID.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::common::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  int Version() const { return bytes[6] >> 4; }
  // Canonical lower-case form, 8-4-4-4-12.
  std::string String() const;
  // 32 hexadecimal digits, optionally with hyphens at 8, 13, 18 and 23, optionally in braces or
  // after "urn:uuid:".
  static Result<UUID> Parse(std::string_view text);

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Random bits from the fast (non-cryptographic) source: these ids only name things.
UUID NewUUIDV4();
// SHA-1 of the namespace and the name.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// Time-ordered: 100 ns ticks of the wall clock, a clock sequence that steps when the clock does not
// move forward, and a random node.
UUID NewUUIDV6();
// The UUID the text spells, or else the v5 UUID of the text in the all-zero namespace. (Never
// fails, so it returns the UUID alone.)
UUID UUIDMap(std::string_view text);

}  // namespace ferrox::common::utils

template <>
struct fmt::formatter<ferrox::common::utils::UUID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const ferrox::common::utils::UUID& u, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
