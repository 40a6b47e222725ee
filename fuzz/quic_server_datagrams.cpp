// The QUIC server's handling of datagrams before and around ngtcp2: the input is a series of
// datagrams (2-byte big-endian length, then the bytes; the length's top bit picks the second of
// two source addresses) read by one server. Nothing reads outside a datagram, and handshakes in
// progress never exceed the server's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>

#include <boost/asio/io_context.hpp>

#include "component/ca/keypair.hpp"
#include "log/log.hpp"
#include "transport/quic/endpoint.hpp"

using namespace ferrox;
using common::net::Addr;

namespace {

class FeedConn final : public common::net::PacketConn {
 public:
  FeedConn(Executor ex, std::deque<std::pair<std::vector<std::byte>, Addr>> in) : ex_(std::move(ex)), in_(std::move(in)) {}
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    if (in_.empty()) co_return ReadFromResult{0, {}, Error::Closed()};
    auto [d, from] = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(buf.size(), d.size());
    std::copy_n(d.begin(), n, buf.begin());
    co_return ReadFromResult{n, from, {}};
  }
  Task<IoResult> WriteTo(std::span<const std::byte> data, const Addr&) override { co_return IoResult{data.size(), {}}; }
  Error Close() override { return {}; }
  Addr LocalAddr() const override { return Addr::Udp(*common::net::AddrPort::Parse("127.0.0.1:443")); }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  std::deque<std::pair<std::vector<std::byte>, Addr>> in_;
};

const component::ca::RandomKeyPair& Key() {
  static const auto kp = *component::ca::NewRandomTLSKeyPair("p256");
  return kp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  log::SetLevel(log::LogLevel::kSilent);
  const Addr a = Addr::Udp(*common::net::AddrPort::Parse("10.0.0.1:5000"));
  const Addr b = Addr::Udp(*common::net::AddrPort::Parse("10.0.0.2:6000"));
  std::deque<std::pair<std::vector<std::byte>, Addr>> in;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t head = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    const size_t n = std::min(head & 0x7FFF, size - pos);
    const auto* p = reinterpret_cast<const std::byte*>(data + pos);
    in.emplace_back(std::vector<std::byte>(p, p + n), (head & 0x8000) ? b : a);
    pos += n;
  }
  asio::io_context ioc;
  transport::quic::ServerOptions o;
  o.alpn = {"fuzz"};
  o.cert_chain_pem = Key().cert_pem;
  o.key_pem = Key().key_pem;
  o.max_half_open_per_ip = 2;
  o.max_half_open = 3;
  auto server = *transport::quic::Server::Listen(std::make_shared<FeedConn>(ioc.get_executor(), std::move(in)), o);
  // Everything ready runs; the connections' timers lie far ahead and are not waited for.
  for (int i = 0; i < 100000 && ioc.poll() > 0; ++i) {
  }
  if (server->HalfOpen() > 3) std::abort();
  server->Close();
  for (int i = 0; i < 100000 && ioc.poll() > 0; ++i) {
  }
  return 0;
}
