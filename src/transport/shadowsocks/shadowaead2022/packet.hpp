// The 2022 datagram format. AES methods: the session ID and packet ID form one block encrypted
// with the key itself (the separate header), identity headers follow, and the body is sealed
// under the session's subkey with the header's last 12 bytes as nonce. ChaCha methods: a random
// 24-byte nonce, then everything (IDs included) sealed with XChaCha keyed by the key itself.
//
// Both connections carry the plaintext as the other Shadowsocks packet forms do: the address in
// SOCKS form (target written, source read), then the payload.
#pragma once

#include <map>
#include <mutex>
#include <unordered_map>

#include "common/net/packet/packet_conn.hpp"
#include "transport/shadowsocks/shadowaead2022/stream.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {

// Packet IDs already seen in one direction of one session: a sliding window of 8128 IDs. Check
// before opening, Accept only after the whole datagram validated.
class ReplayWindow {
 public:
  bool Check(uint64_t id) const;
  void Accept(uint64_t id);

 private:
  static constexpr uint64_t kBlocks = 128;
  static constexpr uint64_t kWindow = (kBlocks - 1) * 64;
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t last_ = 0;
  bool any_ = false;
};

// XChaCha-Poly1305 with `rounds` ChaCha rounds (20 or 8): seals buf's first n bytes in place with
// the tag behind them, or opens buf (ciphertext and tag) in place.
void XChachaSeal(int rounds, std::span<const std::byte> key, std::span<const std::byte> nonce,
                 std::span<std::byte> buf, size_t n);
bool XChachaOpen(int rounds, std::span<const std::byte> key, std::span<const std::byte> nonce,
                 std::span<std::byte> buf);

// A datagram layer that seals and opens itself and hands everything else to the socket below.
// Unlike a plain wrapper it offers no way around it.
class PacketLayer : public common::net::PacketConn {
 public:
  explicit PacketLayer(common::net::packet::EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(common::net::Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(common::net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(common::net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  Executor GetExecutor() const override { return inner_->GetExecutor(); }

 protected:
  common::net::packet::EnhancePacketConnPtr inner_;
};

// Values tests pin: the session ID, the first packet ID, the ChaCha nonce, the padding length.
struct FixedPacket {
  std::optional<uint64_t> session_id;
  uint64_t first_packet_id = 0;
  std::vector<std::byte> nonce;
  std::optional<size_t> padding;
};

class ClientPacketConn final : public PacketLayer {
 public:
  ClientPacketConn(common::net::packet::EnhancePacketConnPtr inner, const Method& method,
                   std::shared_ptr<const Keys> keys, FixedPacket fixed = {});
  ~ClientPacketConn() override;

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;

  // Seals one datagram (exposed for the vectors); the bytes of `plaintext` are address and payload.
  std::vector<std::byte> Pack(std::span<const std::byte> plaintext);
  // Opens one server datagram in place; the address and payload.
  Result<std::span<std::byte>> Unpack(std::span<std::byte> datagram);

 private:
  struct ServerSession;
  const Method& method_;
  std::shared_ptr<const Keys> keys_;
  FixedPacket fixed_;
  uint64_t session_id_;
  std::mutex write_mu_;
  uint64_t packet_id_ = 0;
  std::unique_ptr<AesBlock> header_block_;                   // AES: the first identity key or the user key
  std::vector<std::unique_ptr<AesBlock>> identity_blocks_;   // AES: each identity key
  common::frame::AeadPtr body_;                              // AES: our session's subkey
  std::unique_ptr<AesBlock> reply_block_;                    // AES: the user key, for replies
  std::vector<std::unique_ptr<ServerSession>> servers_;      // newest last; at most two
};

// The server side over the listening socket: sessions are found by the client's session ID, and
// replies go to the address the session's last valid datagram came from.
class ServerPacketConn final : public PacketLayer {
 public:
  ServerPacketConn(common::net::packet::EnhancePacketConnPtr inner, std::shared_ptr<const ServerKeys> keys,
                   Duration session_timeout);
  ~ServerPacketConn() override;

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override;
  Task<common::net::packet::WaitReadResult> WaitReadFrom() override;
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override;

  // Opens one client datagram from `from` in place; the target address and payload.
  Result<std::span<std::byte>> Unpack(std::span<std::byte> datagram, const common::net::Addr& from);
  // Seals a reply (source address and payload) for the session last seen at `to`.
  Result<std::vector<std::byte>> Pack(std::span<const std::byte> plaintext, const common::net::Addr& to);

 private:
  struct Session;
  void Expire(Duration now);

  std::shared_ptr<const ServerKeys> keys_;
  const Method& method_;
  const Duration timeout_;
  std::mutex mu_;
  std::unique_ptr<AesBlock> header_block_;  // AES: the server key
  std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;  // by client session ID
  std::map<std::string, Session*> by_addr_;
};

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
