// The smux frame codec, versions 1 and 2: an 8-byte little-endian header (version, command,
// length, stream id) and the payload. Version 2 adds per-stream windows in UPD frames.
#pragma once

#include "transport/mux/codec.hpp"

namespace ferrox::transport::mux {

struct SmuxOptions {
  uint8_t version = 1;            // 1 or 2; both ends must agree
  size_t max_frame = 32768;       // 1..65535
  uint32_t stream_buffer = 65536; // the window a version-2 receiver offers
};

inline constexpr size_t kSmuxHeaderSize = 8;
// What a version-2 sender may have in flight before the first UPD arrives.
inline constexpr uint32_t kSmuxInitialWindow = 262144;
// Client streams are odd and start here.
inline constexpr uint32_t kSmuxFirstClientId = 3;

class SmuxCodec final : public Codec {
 public:
  explicit SmuxCodec(SmuxOptions options) : o_(options) {}

  DecodeResult Decode(std::span<const std::byte> in) const override;
  void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeAccept(uint32_t, std::vector<std::byte>&) const override {}
  void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const override;
  size_t DataHeaderSize() const override { return kSmuxHeaderSize; }
  void PutDataHeader(uint32_t id, size_t size, std::byte* at) const override;
  void EncodeFin(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeReset(uint32_t id, std::vector<std::byte>& out) const override { EncodeFin(id, out); }
  void EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const override;
  void EncodePingAck(uint64_t, std::vector<std::byte>&) const override {}
  void EncodeGoAway(uint32_t, std::vector<std::byte>&) const override {}
  void MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const override;

  size_t MaxWireFrame() const override { return kSmuxHeaderSize + 65535; }
  size_t MaxFrame() const override { return o_.max_frame; }
  bool Windowed() const override { return o_.version == 2; }
  uint32_t InitialWindow() const override { return kSmuxInitialWindow; }
  bool HalfClose() const override { return false; }
  bool AcknowledgesOpen() const override { return false; }
  uint32_t FirstClientId() const override { return kSmuxFirstClientId; }

 private:
  void Header(uint8_t cmd, uint16_t length, uint32_t id, std::vector<std::byte>& out) const;
  void PutHeader(uint8_t cmd, uint16_t length, uint32_t id, std::byte* at) const;

  SmuxOptions o_;
};

}  // namespace ferrox::transport::mux
