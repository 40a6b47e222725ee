// QUIC sniffer: the input is a series of datagrams (2-byte big-endian length, then the bytes)
// given to one sniffing sender; with a first byte of 1 they are decrypted Initial payloads given
// straight to the frame reader instead, so that the reassembly is reached without the AEAD.
// Nothing reads outside the input, and every datagram reaches the wrapped sender.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "component/sniffer/quic_sender.hpp"

using namespace ferrox;

namespace {

class Counting final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override {}
  Task<Error> DoSniff(constant::Metadata&) override { co_return Error{}; }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  common::net::IPAddr RestoreReadFrom(const common::net::IPAddr& from) override { return from; }
  void Send(constant::PacketAdapterPtr) override { ++sent; }
  size_t sent = 0;
};

class Datagram final : public constant::UDPPacket {
 public:
  explicit Datagram(std::span<const uint8_t> b) : data_(b) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(data_); }
  void Drop() override {}
  common::net::Addr LocalAddr() const override { return {}; }
  Task<IoResult> WriteBack(std::span<const std::byte> d, const common::net::Addr&) override {
    co_return IoResult{d.size(), {}};
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool plaintext = data[0] == 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  auto inner = std::make_shared<Counting>();
  component::sniffer::QuicPacketSender sender(inner, [](constant::Metadata&, const std::string&) {});
  size_t datagrams = 0;
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>(in.size() - 2, static_cast<size_t>(in[0] << 8 | in[1]));
    auto piece = in.subspan(2, n);
    in = in.subspan(2 + n);
    if (plaintext) {
      if (!sender.Closed() && sender.ReadFrames(piece)) sender.Close();
    } else {
      sender.Send(constant::NewPacketAdapter(std::make_shared<Datagram>(piece), std::make_shared<constant::Metadata>()));
      ++datagrams;
    }
  }
  if (inner->sent != datagrams) std::abort();
  if (auto host = sender.SniffResult(); host && !sender.Closed()) std::abort();
  return 0;
}
