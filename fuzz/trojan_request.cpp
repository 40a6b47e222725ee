// Feeds arbitrary bytes to the Trojan server's request reader and to both datagram readers of the
// packet connection: none may read out of bounds, loop, or trust a length beyond the input.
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
#include "transport/trojan/trojan.hpp"

namespace {

ferrox::Task<void> RunReaders(boost::asio::io_context& io, const std::string& input, size_t chunk) {
  using namespace ferrox;
  namespace trojan = transport::trojan;
  {
    testing::BytesConn c(io.get_executor(), input, chunk);
    if (auto req = co_await trojan::ReadRequest(c)) (void)req->destination.String();
  }
  // Small and exact-size buffers: datagrams cut into pieces, and the address's minimum room.
  for (size_t size : {size_t{259}, size_t{300}, size_t{9000}}) {
    trojan::PacketConn pc(std::make_shared<testing::BytesConn>(io.get_executor(), input, chunk));
    std::vector<std::byte> buf(size);
    for (int i = 0; i < 64; ++i) {
      auto r = co_await pc.ReadFrom(buf);
      if (r.err) break;
      (void)r.from.String();
    }
  }
  trojan::PacketConn pc(std::make_shared<testing::BytesConn>(io.get_executor(), input, chunk));
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc.WaitReadFrom();
    if (r.err) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrox::fuzz::RunChunkedReaders(data, size, RunReaders);
  return 0;
}
