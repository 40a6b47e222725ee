// The key text of the Sudoku protocol: a private key (one scalar, or two that add up) turned into
// its Edwards25519 public point, which both ends then use as the shared seed text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::transport::sudoku::crypto {

// An Edwards25519 point in its canonical 32-byte encoding.
using Point = std::array<uint8_t, 32>;

// The public point of a private key text: 64 hex digits (a scalar k: k x B) or 128 (two scalars r
// and k: (r + k) x B). Scalars are little-endian and must be canonical.
Result<Point> RecoverPublicKey(std::string_view hex);
// The canonical encoding of the point that 32 bytes encode, when they encode one. Like the
// common point decoders it accepts a non-canonical y (at or above the field prime), and points of
// any order.
std::optional<Point> CanonicalPoint(std::span<const uint8_t, 32> encoded);
// 64 lower-case hex digits.
std::string EncodePoint(const Point& p);

}  // namespace ferrox::transport::sudoku::crypto
