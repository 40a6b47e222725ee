/*
 * Loops over short reads until the buffer is full or an error stops it.
 */
#include "common/net/read_full.hpp"

namespace ferrox::common::net {

Task<IoResult> ReadFull(Conn& conn, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await conn.Read(buf.subspan(got));
    got += r.n;
    // An error that arrives with the last missing bytes is dropped.
    if (r.err && got < buf.size()) {
      if (r.err.IsEOF() && got > 0) co_return IoResult{got, Error::UnexpectedEOF()};
      co_return IoResult{got, r.err};
    }
  }
  co_return IoResult{got, {}};
}

}  // namespace ferrox::common::net
