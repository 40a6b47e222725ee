/*
 * Wraps a stream in the snappy framing format, compressing writes and decoding reads. Write passes
 * its bytes through SnappyFrameWrite into out_ and sends the result in one inner write. Read pulls
 * raw bytes from inner_, lets SnappyFrameReader rebuild whole chunks across read boundaries, and
 * serves callers from decoded_. The two directions share no buffers, but each keeps its own across
 * an await, so only one Read and one Write may be in progress at a time.
 */
#include "transport/kcp/comp_stream.hpp"

#include "transport/kcp/bytes.hpp"

#include <snappy.h>

#include <array>
#include <cstring>

#include <boost/endian/conversion.hpp>

namespace ferrox::transport::kcp {
namespace {

using detail::U;

constexpr size_t kChunkHeader = 4;
constexpr size_t kChunkCrc = 4;
// Limits the uncompressed bytes in one chunk, for writing and for reading.
constexpr size_t kMaxChunkInput = 65536;
constexpr std::string_view kStreamId = "sNaPpY";
constexpr uint8_t kTypeCompressed = 0x00;
constexpr uint8_t kTypeStored = 0x01;
constexpr uint8_t kTypeStreamId = 0xFF;
constexpr size_t kReadChunk = 16384;

struct Crc32cTable {
  std::array<uint32_t, 256> t{};
  Crc32cTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Reflected CRC-32C: bits leave at the low end, so the polynomial is in reversed bit order.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

uint32_t MaskedCrc32c(std::span<const std::byte> data) {
  static const Crc32cTable table;
  uint32_t c = 0xFFFFFFFFu;
  for (std::byte b : data) c = table.t[(c ^ static_cast<uint8_t>(b)) & 0xFF] ^ (c >> 8);
  c = ~c;
  // The framing format stores the checksum rotated right by 15 bits plus a constant; the sum wraps
  // at 32 bits by design.
  return ((c >> 15) | (c << 17)) + 0xA282EAD8u;
}

const char* C(const std::byte* p) { return reinterpret_cast<const char*>(p); }

// Writes the type and a 24-bit little-endian length that excludes these four bytes. A full stored
// chunk has 65536 + 4 = 65540, written as 04 00 01.
void ChunkHeader(uint8_t type, size_t length, std::byte* p) {
  p[0] = std::byte{type};
  p[1] = std::byte(length & 0xFF);
  p[2] = std::byte((length >> 8) & 0xFF);
  p[3] = std::byte((length >> 16) & 0xFF);
}

// The largest chunk data a valid stream can hold: a compressed 64 KiB block and its checksum.
size_t MaxChunkData() { return kChunkCrc + snappy::MaxCompressedLength(kMaxChunkInput); }

}  // namespace

void SnappyFrameWrite(std::span<const std::byte> data, bool first, std::vector<std::byte>& out) {
  if (first) {
    const size_t at = out.size();
    out.resize(at + kChunkHeader + kStreamId.size());
    ChunkHeader(kTypeStreamId, kStreamId.size(), &out[at]);
    std::memcpy(&out[at + kChunkHeader], kStreamId.data(), kStreamId.size());
  }
  while (!data.empty()) {
    const auto piece = data.first(std::min(data.size(), kMaxChunkInput));
    data = data.subspan(piece.size());
    // An offset, not a pointer, because resizing out may move its storage.
    const size_t at = out.size();
    // Reserves the worst case that RawCompress may write; the last resize of the loop trims it to
    // the real size.
    out.resize(at + kChunkHeader + kChunkCrc + snappy::MaxCompressedLength(piece.size()));
    size_t compressed = 0;
    snappy::RawCompress(C(piece.data()), piece.size(), reinterpret_cast<char*>(&out[at + kChunkHeader + kChunkCrc]), &compressed);
    // Keep the compressed form only when it saves at least an eighth, as peers do.
    const bool keep = compressed < piece.size() - piece.size() / 8;
    if (!keep) {
      compressed = piece.size();
      std::memcpy(&out[at + kChunkHeader + kChunkCrc], piece.data(), piece.size());
    }
    ChunkHeader(keep ? kTypeCompressed : kTypeStored, kChunkCrc + compressed, &out[at]);
    // The checksum covers the uncompressed bytes, whichever form was kept.
    boost::endian::store_little_u32(U(&out[at + kChunkHeader]), MaskedCrc32c(piece));
    out.resize(at + kChunkHeader + kChunkCrc + compressed);
  }
}

Error SnappyFrameReader::Chunk(uint8_t type, std::span<const std::byte> data, std::vector<std::byte>& out) {
  if (type == kTypeStreamId) {
    if (data.size() != kStreamId.size() || std::memcmp(data.data(), kStreamId.data(), kStreamId.size()) != 0) {
      return Error::New("kcp: bad snappy stream identifier");
    }
    return {};
  }
  if (data.size() < kChunkCrc) return Error::New("kcp: snappy chunk too short");
  const uint32_t crc = boost::endian::load_little_u32(U(data.data()));
  const auto body = data.subspan(kChunkCrc);
  // Marks where this chunk's output starts, so a failed decode can cut it off again.
  const size_t at = out.size();
  if (type == kTypeStored) {
    if (body.size() > kMaxChunkInput) return Error::New("kcp: snappy chunk too long");
    out.insert(out.end(), body.begin(), body.end());
  } else {
    size_t n = 0;
    // The declared size is checked before out grows, so a tiny chunk cannot demand a huge
    // allocation.
    if (!snappy::GetUncompressedLength(C(body.data()), body.size(), &n) || n > kMaxChunkInput) {
      return Error::New("kcp: bad snappy chunk");
    }
    out.resize(at + n);
    if (!snappy::RawUncompress(C(body.data()), body.size(), reinterpret_cast<char*>(out.data() + at))) {
      out.resize(at);
      return Error::New("kcp: bad snappy chunk");
    }
  }
  if (MaskedCrc32c(std::span(out).subspan(at)) != crc) {
    out.resize(at);
    return Error::New("kcp: snappy checksum mismatch");
  }
  return {};
}

Error SnappyFrameReader::Feed(std::span<const std::byte> in, std::vector<std::byte>& out) {
  // An error is permanent, because the position of the next chunk can no longer be relied on.
  if (err_) return err_;
  if (skip_ > 0) {
    const size_t n = std::min(skip_, in.size());
    skip_ -= n;
    in = in.subspan(n);
  }
  pending_.insert(pending_.end(), in.begin(), in.end());
  size_t at = 0;
  while (pending_.size() - at >= kChunkHeader) {
    const auto* p = U(pending_.data() + at);
    const uint8_t type = p[0];
    const size_t length = p[1] | (size_t{p[2]} << 8) | (size_t{p[3]} << 16);
    if (type >= 0x80 && type != kTypeStreamId) {
      // Skippable: dropped as it streams past, never buffered whole.
      const size_t have = std::min(length, pending_.size() - at - kChunkHeader);
      at += kChunkHeader + have;
      skip_ = length - have;
      continue;
    }
    // Types 0x02 to 0x7F may not be skipped under the format, so they end the stream.
    if (type != kTypeCompressed && type != kTypeStored && type != kTypeStreamId) {
      err_ = Error::Format("kcp: reserved snappy chunk type {:#x}", type);
      return err_;
    }
    // Checked before waiting for the body, which bounds how much pending_ can collect.
    if (length > MaxChunkData()) {
      err_ = Error::New("kcp: snappy chunk too long");
      return err_;
    }
    if (pending_.size() - at - kChunkHeader < length) break;
    if (Error e = Chunk(type, std::span(pending_).subspan(at + kChunkHeader, length), out)) {
      err_ = e;
      return err_;
    }
    at += kChunkHeader + length;
  }
  // Consumed chunks are erased together, leaving just an incomplete one for the next call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at));
  return {};
}

Task<IoResult> CompStream::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  // Loops because one inner read may bring only part of a chunk, or chunks that yield no data.
  while (head_ == decoded_.size()) {
    decoded_.clear();
    head_ = 0;
    in_.resize(kReadChunk);
    IoResult r = co_await inner_->Read(in_);
    if (r.n > 0) {
      if (Error e = reader_.Feed(std::span(in_).first(r.n), decoded_)) {
        inner_->Close();
        co_return IoResult{0, e};
      }
    }
    // Bytes decoded along with an error are delivered first; the error is not stored, so a later
    // call reads inner_ again.
    if (r.err && head_ == decoded_.size()) co_return IoResult{0, r.err};
  }
  const size_t n = std::min(buf.size(), decoded_.size() - head_);
  std::memcpy(buf.data(), decoded_.data() + head_, n);
  head_ += n;
  co_return IoResult{n, {}};
}

Task<IoResult> CompStream::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{};
  out_.clear();
  // Only the first write puts the stream identifier in front.
  SnappyFrameWrite(data, !wrote_, out_);
  wrote_ = true;
  IoResult r = co_await inner_->Write(out_);
  // Callers count uncompressed bytes, so success reports data.size() and not the framed length; a
  // failed write reports 0.
  co_return IoResult{r.err ? 0 : data.size(), r.err};
}

}  // namespace ferrox::transport::kcp
