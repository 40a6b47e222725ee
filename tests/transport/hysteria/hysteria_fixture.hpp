// What the client tests of both protocol versions share: certificates, loopback sockets for the
// carrier, and a server socket that listens on several ports at once, standing in for the
// operating system's redirection of a hopping port range to one socket.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/net/udp_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "support/test_ca.hpp"
#include "transport/hysteria/carrier.hpp"
#include "transport/quic/test_verifier.hpp"

namespace ferrox::transport::hysteria::test_support {

// Supplies the loopback ends of a QUIC link: client sockets, a server socket spread over several
// ports, and options for both sides built on one test CA. In the fan-in socket, a coroutine per
// port copies datagrams into a shared bounded queue that ReadFrom drains, while replies leave
// through the first port. It must be owned by a shared_ptr before Start is called, and nothing can
// be read until then.
inline common::net::PacketConnPtr LoopbackUdp(const Executor& ex) {
  auto pc = common::net::UdpConn::Listen(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_TRUE(pc.has_value());
  return *pc;
}

struct Pki {
  test::TestCA ca;
  // Must stay below ca: members are initialised in declaration order, and this one calls into it.
  test::IssuedCert leaf = ca.IssueLeaf();
  quic::ServerOptions Server(std::string alpn) const {
    quic::ServerOptions o;
    o.alpn = {std::move(alpn)};
    o.datagrams = true;
    o.cert_chain_pem = ca.ChainPem(leaf);
    o.key_pem = leaf.key_pem;
    return o;
  }
  quic::ClientOptions Client(std::string alpn) const {
    quic::ClientOptions o;
    o.alpn = {std::move(alpn)};
    o.server_name = "localhost";
    o.verify = quic::TrustingTestRoot(ca);
    return o;
  }
};

// A carrier to 127.0.0.1 on `port` (or hopping over `hop_ports`), sockets opened counted.
inline CarrierOptions LoopbackCarrier(uint16_t port, std::shared_ptr<std::atomic<int>> opened = nullptr) {
  CarrierOptions c;
  c.server = "127.0.0.1";
  c.port = port;
  // Only parses an address literal, so no DNS lookup takes place.
  c.resolve = [](std::string host) -> Task<Result<common::net::IPAddr>> { co_return common::net::IPAddr::Parse(host); };
  c.listen = [opened]() -> Task<Result<common::net::PacketConnPtr>> {
    if (opened) ++*opened;
    co_return LoopbackUdp(co_await asio::this_coro::executor);
  };
  return c;
}

// Several loopback sockets read as one; replies leave through the first (the hopping client does
// not look at sources). Records which ports received anything.
class FanInPacketConn final : public common::net::PacketConn {
 public:
  FanInPacketConn(const Executor& ex, size_t n) : ex_(ex), queue_(ex, 1024) {
    for (size_t i = 0; i < n; ++i) socks_.push_back(LoopbackUdp(ex));
    // Sized once here, because atomics can be neither copied nor moved and the vector could not
    // grow later.
    hit_ = std::make_shared<std::vector<std::atomic<uint64_t>>>(n);
  }
  void Start() {
    for (size_t i = 0; i < socks_.size(); ++i) {
      // The lambda captures nothing: self and i are parameters, so they live in the coroutine
      // frame after the lambda is gone. Each task keeps the object alive until its socket's read
      // fails, which Close brings about.
      common::runtime::Spawn(
          ex_,
          [](std::shared_ptr<FanInPacketConn> self, size_t i) -> Task<void> {
            std::vector<std::byte> buf(65535);
            for (;;) {
              auto r = co_await self->socks_[i]->ReadFrom(buf);
              if (r.err) co_return;
              ++(*self->hit_)[i];
              // Never waits: with 1024 packets already queued the new one is dropped, as UDP
              // allows, though its port has been counted as hit.
              self->queue_.try_send(boost::system::error_code{},
                                    std::pair{std::vector<std::byte>(buf.begin(), buf.begin() + r.n), r.from});
            }
          }(std::static_pointer_cast<FanInPacketConn>(shared_from_this()), i),
          "test fan-in");
    }
  }
  std::vector<uint16_t> Ports() const {
    std::vector<uint16_t> p;
    for (auto& s : socks_) p.push_back(s->LocalAddr().Port());
    return p;
  }
  size_t PortsHit() const {
    size_t n = 0;
    // Adds one per port however many packets it got: counts of 5, 0, 2, 0 give 2.
    for (auto& h : *hit_) n += h > 0;
    return n;
  }

  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    auto [ec, pkt] = co_await queue_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadFromResult{0, {}, Error::Closed()};
    // One datagram per call; what does not fit is discarded, so 1500 bytes read into a 1200-byte
    // buffer return 1200.
    const size_t n = std::min(buf.size(), pkt.first.size());
    std::copy_n(pkt.first.begin(), n, buf.begin());
    co_return ReadFromResult{n, pkt.second, {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const common::net::Addr& to) override {
    return socks_[0]->WriteTo(data, to);
  }
  Error Close() override {
    // Closing the sockets ends the receiving tasks; closing the queue then wakes a waiting reader
    // with an error.
    for (auto& s : socks_) s->Close();
    queue_.close();
    return {};
  }
  common::net::Addr LocalAddr() const override { return socks_[0]->LocalAddr(); }
  // Deadlines are accepted but have no effect, so a pending read ends only with a packet or when
  // the queue closes.
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::vector<common::net::PacketConnPtr> socks_;
  std::shared_ptr<std::vector<std::atomic<uint64_t>>> hit_;
  asio::experimental::concurrent_channel<void(boost::system::error_code,
                                              std::pair<std::vector<std::byte>, common::net::Addr>)>
      queue_;
};

}  // namespace ferrox::transport::hysteria::test_support
