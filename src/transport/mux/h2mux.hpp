// The h2mux flavour: one HTTP/2 connection with prior knowledge, each logical stream a CONNECT
// request whose bodies carry the two directions. Headers are written from the static table and
// literals only (nothing enters a dynamic table), and only their frames' presence is read: a
// request opens a stream, a response accepts it. The connection window is granted with every
// stream grant, so that it never binds before the streams' own windows do.
#pragma once

#include <atomic>
#include <string_view>
#include <vector>

#include "transport/mux/codec.hpp"

namespace ferrox::transport::mux {

inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kH2HeaderSize = 9;
inline constexpr uint32_t kH2DefaultWindow = 65535;
inline constexpr size_t kH2MaxFrame = 16384;
// What each end advertises in its SETTINGS, as the reference does: the largest frame it reads and
// the window it gives each stream (the reference server's; its client offers 4 MiB).
inline constexpr size_t kH2ReadMaxFrame = 32768;
inline constexpr uint32_t kH2StreamWindow = 1048576;

class H2MuxCodec final : public Codec {
 public:
  // `receive_window`: the window each stream gets from this end, which the peer learns only from
  // the SETTINGS of AppendConnectionStart (kH2StreamWindow); without them the protocol's default.
  explicit H2MuxCodec(bool client, uint32_t receive_window = kH2DefaultWindow)
      : client_(client), receive_window_(receive_window) {}

  // What an end sends before any frame of the session: the client's preface, then each end's
  // SETTINGS and a connection window large enough never to bind.
  static void AppendConnectionStart(bool client, std::vector<std::byte>& out);

  DecodeResult Decode(std::span<const std::byte> in) const override;
  void EncodeOpen(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeAccept(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeData(uint32_t id, std::span<const std::byte> data, std::vector<std::byte>& out) const override;
  size_t DataHeaderSize() const override { return kH2HeaderSize; }
  void PutDataHeader(uint32_t id, size_t size, std::byte* at) const override;
  void EncodeFin(uint32_t id, std::vector<std::byte>& out) const override;
  void EncodeReset(uint32_t id, std::vector<std::byte>& out) const override;
  // A PING's 8 opaque bytes are `value` big-endian; its acknowledgement echoes them all.
  void EncodeKeepAlive(uint64_t value, std::vector<std::byte>& out) const override;
  void EncodePingAck(uint64_t value, std::vector<std::byte>& out) const override;
  void EncodeSettingsAck(std::vector<std::byte>& out) const override;
  void EncodeGoAway(uint32_t code, std::vector<std::byte>& out) const override;
  void MaybeGrant(uint32_t id, RecvWindow& w, std::vector<std::byte>& out) const override;

  size_t MaxWireFrame() const override { return kH2HeaderSize + kH2ReadMaxFrame; }
  // What the peer's SETTINGS allow (the protocol's 16384 until it says more), up to our cap.
  size_t MaxFrame() const override { return peer_max_frame_.load(std::memory_order_relaxed); }
  bool Windowed() const override { return true; }
  uint32_t InitialWindow() const override { return kH2DefaultWindow; }
  uint32_t ReceiveWindow() const override { return receive_window_; }
  bool HalfClose() const override { return true; }
  bool AcknowledgesOpen() const override { return true; }
  uint32_t FirstClientId() const override { return 1; }

  // The largest DATA payload we send, whatever the peer allows: the reference's buffer size.
  static constexpr size_t kSendFrameCap = 32768;

 private:
  const bool client_;
  const uint32_t receive_window_;
  // Set by Decode from the peer's SETTINGS, read by stream writers on any thread.
  mutable std::atomic<size_t> peer_max_frame_{kH2MaxFrame};
};

}  // namespace ferrox::transport::mux
