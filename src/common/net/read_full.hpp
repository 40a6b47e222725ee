// Reading an exact number of bytes from a stream, the way every framed protocol reads its headers.
#pragma once

#include <span>

#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Reads until `buf` is full. A stream that ends before the first byte gives Error::EOF_(); one that
// ends inside gives Error::UnexpectedEOF() with the count read; other errors come back unchanged.
Task<IoResult> ReadFull(Conn& conn, std::span<std::byte> buf);

}  // namespace ferrox::common::net
