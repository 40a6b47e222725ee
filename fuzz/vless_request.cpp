// Feeds arbitrary bytes to the VLESS server's request reader, the addons decoder, the client's
// response reading, the datagram reader and the packet-address decoder: none may read out of
// bounds, loop, or trust a length beyond the input.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../tests/support/bytes_conn.hpp"
#include "chunked_readers.hpp"
#include "transport/vless/vless.hpp"

namespace {

ferrox::Task<void> RunReaders(boost::asio::io_context& io, const std::string& input, size_t chunk) {
  using namespace ferrox;
  namespace vless = transport::vless;
  {
    testing::BytesConn c(io.get_executor(), input, chunk);
    if (auto req = co_await vless::ReadRequest(c)) (void)req->Destination.String();
  }
  {
    vless::Conn c(std::make_shared<testing::BytesConn>(io.get_executor(), input, chunk),
                  vless::NewClient("fuzz", std::nullopt), vless::DstAddr{});
    std::array<std::byte, 512> buf;
    for (int i = 0; i < 64; ++i) {
      if ((co_await c.Read(buf)).err) break;
    }
  }
  const auto remote = common::net::Addr::Udp({common::net::IPAddr::V4(127, 0, 0, 1), 53});
  auto inner = std::make_shared<vless::PacketConn>(std::make_shared<testing::BytesConn>(io.get_executor(), input, chunk),
                                                   remote);
  vless::PacketAddrConn pc(inner);
  std::vector<std::byte> buf(1024);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc.ReadFrom(buf);
    // A bad address or a datagram too long for the buffer leaves the stream aligned: read on.
    if (r.err.IsEOF() || r.err.IsKind(ErrorKind::kUnexpectedEOF)) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  (void)ferrox::transport::vless::DecodeAddons(bytes);
  (void)ferrox::transport::vless::DecodePacketAddr(bytes);
  ferrox::fuzz::RunChunkedReaders(data, size, RunReaders);
  return 0;
}
