// One stream write from several pieces (a frame header and the payload it announces, or the frames
// of one turn of a session), without first copying them together.
#pragma once

#include <span>

#include "common/net/conn.hpp"

namespace ferrox::common::net {

using ConstBytes = std::span<const std::byte>;

// The most pieces one call takes.
inline constexpr size_t kMaxGatherPieces = 64;

// Writes `pieces` (at most kMaxGatherPieces) in order, all of them or fails with the count written.
// Where writing `conn` is writing a kernel socket (the connection itself, or the one beneath
// wrappers whose writes are their upstream's, which are told what moved beneath them), the pieces
// go out in one gathered system call for as much as the socket takes, waiting only when it is
// full; otherwise they go through one Write, joined, so that a layer that frames each write (TLS
// records) frames them together.
Task<IoResult> WriteGathered(Conn& conn, std::span<const ConstBytes> pieces);

}  // namespace ferrox::common::net
