// One stream write from several pieces (a frame header and the payload it announces, or the frames
// of one turn of a session), without first copying them together.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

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
// records) frames them together; in `scratch` when given (a caller that writes often keeps it from
// one write to the next), else in an array of its own.
Task<IoResult> WriteGathered(Conn& conn, std::span<const ConstBytes> pieces,
                             std::vector<std::byte>* scratch = nullptr);

// Writes `data` in order as pieces of at most `max` bytes, each through `write_piece` (a callable
// returning Task<Error>: one frame, message or request per piece); an empty `data` is one empty
// piece. Fails with the count of bytes whose pieces went out.
template <typename WritePiece>
Task<IoResult> WriteInPieces(ConstBytes data, size_t max, WritePiece write_piece) {
  size_t done = 0;
  do {
    auto part = data.subspan(done, std::min(max, data.size() - done));
    if (Error err = co_await write_piece(part)) co_return IoResult{done, err};
    done += part.size();
  } while (done < data.size());
  co_return IoResult{done, {}};
}

}  // namespace ferrox::common::net
