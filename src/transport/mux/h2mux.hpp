// The h2mux flavour: one HTTP/2 connection with prior knowledge, each logical stream a CONNECT
// request whose bodies carry the two directions. Headers are written from the static table and
// literals only (nothing enters a dynamic table), and only their frames' presence is read: a
// request opens a stream, a response accepts it. The connection window is granted with every
// stream grant, so that it never binds before the streams' own windows do.
#pragma once

#include <string_view>
#include <vector>

#include "transport/mux/codec.hpp"

namespace ferrox::transport::mux {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kH2HeaderSize = 9;
inline constexpr uint32_t kH2DefaultWindow = 65535;
inline constexpr size_t kH2MaxFrame = 16384;

class H2MuxCodec final : public Codec {
 public:
  explicit H2MuxCodec(bool client) : client_(client) {}

  // What an end sends before any frame of the session: the client's preface, then each end's
  // SETTINGS and a connection window large enough never to bind.
  static void AppendConnectionStart(bool client, std::vector<std::byte>& out);

  DecodeResult Decode(std::span<const std::byte> in) const override;
  void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeAccept(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const override;
  void EncodeFin(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeReset(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeKeepAlive(uint32_t value, std::vector<std::byte>& out) const override;
  // Also answers a peer's SETTINGS (which Decode reports as a probe with kSettingsProbe).
  void EncodePingAck(uint32_t value, std::vector<std::byte>& out) const override;
  void EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const override;
  void MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const override;

  size_t MaxWireFrame() const override { return kH2HeaderSize + kH2MaxFrame; }
  size_t MaxFrame() const override { return kH2MaxFrame; }
  bool Windowed() const override { return true; }
  uint32_t InitialWindow() const override { return kH2DefaultWindow; }
  bool HalfClose() const override { return true; }
  bool AcknowledgesOpen() const override { return true; }
  uint32_t FirstClientId() const override { return 1; }

  // The probe value a peer's SETTINGS decodes to; its answer is a SETTINGS acknowledgement.
  static constexpr uint32_t kSettingsProbe = 0xffffffff;

 private:
  const bool client_;
};

}  // namespace ferrox::transport::mux
