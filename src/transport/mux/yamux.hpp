// The yamux frame codec: a 12-byte big-endian header (version 0, type, flags, stream id, length)
// with a payload for Data frames only. Windows grow by deltas; FIN ends one direction; RST both.
#pragma once

#include "transport/mux/codec.hpp"

namespace ferrox::transport::mux {

inline constexpr size_t kYamuxHeaderSize = 12;
// Each direction of every stream starts with this window, and this side never offers more.
inline constexpr uint32_t kYamuxWindow = 262144;

// Go Away codes.
enum YamuxGoAway : uint32_t { kGoAwayNormal = 0, kGoAwayProtocolError = 1, kGoAwayInternalError = 2 };

class YamuxCodec final : public Codec {
 public:
  DecodeResult Decode(std::span<const std::byte> in) const override;
  void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeAccept(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const override;
  size_t DataHeaderSize() const override { return kYamuxHeaderSize; }
  void PutDataHeader(uint32_t id, size_t size, std::byte* at) const override;
  void EncodeFin(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeReset(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const override;
  void EncodePingAck(uint64_t value, std::vector<std::byte>& out) const override;
  void EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const override;
  void MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const override;

  size_t MaxWireFrame() const override { return kYamuxHeaderSize + kYamuxWindow; }
  size_t MaxFrame() const override { return 32768; }
  bool Windowed() const override { return true; }
  uint32_t InitialWindow() const override { return kYamuxWindow; }
  bool HalfClose() const override { return true; }
  bool AcknowledgesOpen() const override { return true; }
  uint32_t FirstClientId() const override { return 1; }
};

}  // namespace ferrox::transport::mux
