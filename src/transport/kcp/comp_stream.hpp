// Compression around one KCP session: each direction is one stream in the snappy framing format
// (a stream identifier chunk first, then compressed or stored chunks of at most 64 KiB, each with
// a masked CRC-32C of its data). Every write leaves as whole chunks at once; reads reassemble
// chunks across however the session cut the bytes.
#pragma once

#include <vector>

#include "common/net/wrapper_conn.hpp"

namespace ferrox::transport::kcp {

// Decodes a snappy framing stream incrementally, keeping partial chunks between calls.
class SnappyFrameReader {
 public:
  // Consumes all of `in`, appending decoded bytes to `out`. A stream error (bad checksum, a
  // reserved chunk type, a chunk too long to be valid) is returned and sticks.
  Error Feed(std::span<const std::byte> in, std::vector<std::byte>& out);

 private:
  Error Chunk(uint8_t type, std::span<const std::byte> data, std::vector<std::byte>& out);

  std::vector<std::byte> pending_;
  size_t skip_ = 0;  // bytes of a skippable chunk still to drop
  Error err_;
};

// Appends `data` as a complete framing stream piece to `out` (with the stream identifier when
// `first`).
void SnappyFrameWrite(std::span<const std::byte> data, bool first, std::vector<std::byte>& out);

class CompStream final : public common::net::WrapperConn {
 public:
  explicit CompStream(common::net::ConnPtr inner) : WrapperConn(std::move(inner)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override;
  Task<IoResult> Write(std::span<const std::byte> data) override;
  using Conn::Write;

 private:
  SnappyFrameReader reader_;
  std::vector<std::byte> decoded_;
  size_t head_ = 0;
  std::vector<std::byte> in_;
  std::vector<std::byte> out_;
  bool wrote_ = false;
};

}  // namespace ferrox::transport::kcp
