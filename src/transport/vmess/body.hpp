// VMess body chunks, one direction each: length field (plain, masked or sealed), payload under the
// request's security, optional padding; or the raw stream of the unchunked modes.
#pragma once

#include <memory>
#include <optional>

#include "base/result.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"
#include "transport/vmess/crypto.hpp"
#include "transport/vmess/header.hpp"

namespace ferrox::transport::vmess {

using CfbStreamPtr = std::unique_ptr<shadowsocks::shadowstream::Stream>;

// What one direction's body is made of.
struct BodyParams {
  uint8_t security = kSecurityNone;  // 1, 3, 4 or 5
  uint8_t options = 0;
  BodyKeys keys;
};

// The data most one TCP chunk of ours carries.
inline constexpr size_t kMaxChunkData = 16 * 1024;
// The most a chunk adds to its data: a sealed length, a tag (or checksum) and the largest padding.
inline constexpr size_t kMaxChunkOverhead = 18 + 16 + 63;
// The largest data a chunk can carry at all.
size_t MaxChunkData(const BodyParams& params);

// Whether the body is chunked (else a raw stream, CFB-encrypted for AES-128-CFB).
bool Chunked(const BodyParams& params);

class ChunkSealer {
 public:
  // `cfb`: the CFB stream to continue (the legacy response of AES-128-CFB); otherwise the body's
  // own is made when the security needs one.
  explicit ChunkSealer(const BodyParams& params, CfbStreamPtr cfb = nullptr);
  ~ChunkSealer();
  // Writes one chunk carrying `data` (not empty, at most MaxChunkData), or in raw mode the
  // (encrypted) data itself, to the front of `out`, which holds at least data.size() +
  // kMaxChunkOverhead bytes. The bytes written.
  size_t Seal(ByteView data, std::span<uint8_t> out);
  // Writes the end-of-stream chunk likewise; nothing in raw mode.
  size_t SealEnd(std::span<uint8_t> out);
  // The same, appended to `out`.
  void Seal(ByteView data, std::vector<uint8_t>& out);
  void SealEnd(std::vector<uint8_t>& out);
  bool Chunked() const { return chunked_; }

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool chunked_;
};

class ChunkOpener {
 public:
  explicit ChunkOpener(const BodyParams& params, CfbStreamPtr cfb = nullptr);
  ~ChunkOpener();
  bool Chunked() const { return chunked_; }
  // Bytes of the length field (2, or 18 when sealed).
  size_t HeaderSize() const;
  // Decodes a length field in place: the bytes of the chunk that follow it.
  Result<size_t> OpenHeader(std::span<uint8_t> header);
  // Checks and decodes the rest of the chunk: its data, a part of `body` (decoded in place), or of
  // `out` when the chunk is sealed and its data fits there (opened straight into a reader's
  // buffer); empty data is the end of the stream.
  Result<std::span<uint8_t>> OpenBody(std::span<uint8_t> body, std::span<uint8_t> out = {});
  // Raw mode: decrypts the bytes in place.
  void OpenRaw(std::span<uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool chunked_;
};

}  // namespace ferrox::transport::vmess
