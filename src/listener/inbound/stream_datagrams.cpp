/*
 * Turns the datagrams of one client stream into UDP packets for the tunnel. A read loop wraps each
 * datagram in a packet object that shares the packet connection, so replies can still be written
 * through it after the loop has moved on to the next read.
 */
#include "listener/inbound/stream_datagrams.hpp"

#include "adapter/inbound/util.hpp"
#include "common/utils/uuid.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::listener::inbound {

namespace {

using common::net::Addr;

class streamPacket final : public constant::UDPPacket {
 public:
  streamPacket(common::net::PacketConnPtr pc, Addr r_addr, common::buf::PooledBuffer put,
               std::span<const std::byte> payload)
      : pc_(std::move(pc)), rAddr_(std::move(r_addr)), put_(std::move(put)), payload_(payload) {}
  std::span<const std::byte> Data() const override { return payload_; }
  void Drop() override {
    // The payload is a view into this buffer, so both are cleared together.
    put_.reset();
    payload_ = {};
  }
  Addr LocalAddr() const override { return rAddr_; }
  std::optional<Addr> InAddr() const override { return pc_->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const std::byte> data, const Addr& from) override {
    if (from.IsEmpty()) co_return IoResult{0, Error::New("address is invalid")};
    co_return co_await pc_->WriteTo(data, from);
  }

 private:
  common::net::PacketConnPtr pc_;
  Addr rAddr_;
  common::buf::PooledBuffer put_;
  std::span<const std::byte> payload_;
};

}  // namespace

Task<void> ServeStreamDatagrams(common::net::PacketConnPtr pc, std::string network, constant::TunnelPtr tunnel,
                                constant::Type type, std::vector<adapter::inbound::Addition> additions) {
  // Made once per call, so all datagrams of this stream share one source.
  const Addr session(std::move(network), common::utils::NewUUIDV4().String(), 0);
  for (;;) {
    auto r = co_await pc->WaitReadFrom();
    if (r.err) break;
    transport::socks5::Addr target = transport::socks5::ParseAddrToSocksAddr(r.addr);
    // Buffer and view move into the packet together; the bytes must outlive this turn of the loop.
    auto p = std::make_shared<streamPacket>(pc, session, std::move(r.put), r.data);
    auto [up, md] = adapter::inbound::NewPacket(target, std::move(p), type, additions);
    tunnel->HandleUDPPacket(std::move(up), std::move(md));
  }
  pc->Close();
}

}  // namespace ferrox::listener::inbound
