// The sender wrapper of the QUIC sniffer. It watches the datagrams a new UDP session sends while
// sniffing is open, opens their Initial packets, reassembles the CRYPTO stream and reads the
// ClientHello's server name from it. Datagrams are never held back, dropped or changed.
//
// Send runs in the task that delivers the session's datagrams, DoSniff in the session task, Close
// in whichever task ends the session. One reader-writer lock guards the reassembly state; key
// derivation and decryption run outside it.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/buf/pooled_buffer.hpp"
#include "common/runtime/event.hpp"
#include "constant/sniffer/sniffer.hpp"
#include "constant/tunnel.hpp"

namespace ferrox::component::sniffer {

class QuicPacketSender final : public constant::PacketSender {
 public:
  // The CRYPTO stream must fit in its first 16 KiB.
  static constexpr size_t kCryptoLimit = 16384;
  // DoSniff waits this long for the ClientHello.
  static constexpr Duration kSniffWait = 3s;

  QuicPacketSender(constant::PacketSenderPtr inner, constant::sniffer::ReplaceDomain replace)
      : inner_(std::move(inner)), replace_(std::move(replace)) {}

  void Send(constant::PacketAdapterPtr packet) override;
  Task<Error> DoSniff(constant::Metadata& metadata) override;
  void Close() override;
  void AddMapping(const constant::Metadata& original, const constant::Metadata& current) override {
    inner_->AddMapping(original, current);
  }
  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr write_back) override {
    return inner_->Process(std::move(conn), std::move(write_back));
  }
  common::net::IPAddr RestoreReadFrom(const common::net::IPAddr& from) override {
    return inner_->RestoreReadFrom(from);
  }

  // Reads one datagram into the reassembly state; an error ends sniffing. Public for tests and
  // the fuzz target.
  Error ReadQuicData(std::span<const uint8_t> datagram);
  // Reads the frames of one decrypted Initial payload.
  Error ReadFrames(std::span<const uint8_t> payload);
  bool Closed() const;
  std::optional<std::string> SniffResult() const;

 private:
  Error StoreCrypto(uint64_t offset, std::span<const uint8_t> data);
  Error TryAssemble();
  void End();
  void EndLocked();

  constant::PacketSenderPtr inner_;
  constant::sniffer::ReplaceDomain replace_;
  mutable std::shared_mutex mu_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // received [start, end) pieces, merged
  common::buf::PooledBuffer buffer_;                   // taken at the first CRYPTO frame
  size_t length_ = 0;                                  // the largest range end seen
  std::optional<std::string> result_;
  bool closed_ = false;
  common::runtime::Event done_;  // set once, when sniffing ends
};

}  // namespace ferrox::component::sniffer
