// The shape shared by fuzz targets that hand the input to readers over in-memory connections
// (tests/support/bytes_conn.hpp) in small pieces of 1 to 7 bytes, picked by the first byte, so that
// the readers meet every read boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/task.hpp"

namespace ferrox::fuzz {

// Reads `input` through connections of the given piece size, until each reader fails or ends.
using ChunkedReaders = Task<void> (*)(boost::asio::io_context& io, const std::string& input, size_t chunk);

inline void RunChunkedReaders(const uint8_t* data, size_t size, ChunkedReaders readers) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  const size_t chunk = size > 0 ? (data[0] % 7) + 1 : 1;
  boost::asio::co_spawn(io, readers(io, input, chunk), boost::asio::detached);
  io.run();
}

}  // namespace ferrox::fuzz
