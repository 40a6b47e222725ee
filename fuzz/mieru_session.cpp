// Feeds arbitrary bytes to what a mieru server reads inside a session and what an entry reads from
// its configuration: the target request, the client's reply reader, the datagram framing of a UDP
// ASSOCIATE session, and the traffic-pattern text (as base64 text and as the protobuf bytes
// behind one). None may read out of bounds, loop, or trust a length beyond the input.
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
#include "common/convert/base64.hpp"
#include "transport/mieru/pattern.hpp"
#include "transport/mieru/request.hpp"

namespace {

ferrox::Task<void> RunReaders(boost::asio::io_context& io, const std::string& input, size_t chunk) {
  using namespace ferrox;
  namespace mieru = transport::mieru;
  {
    testing::BytesConn c(io.get_executor(), input, chunk);
    if (auto req = co_await mieru::ReadRequest(c)) (void)req->target.String();
  }
  {
    testing::BytesConn c(io.get_executor(), input, chunk);
    (void)co_await mieru::ReadReply(c);
  }
  mieru::PacketConn pc(std::make_shared<testing::BytesConn>(io.get_executor(), input, chunk));
  std::vector<std::byte> buf(512);
  for (int i = 0; i < 64; ++i) {
    auto r = co_await pc.ReadFrom(buf);
    if (r.err) break;
    (void)r.from.String();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace convert = ferrox::common::convert;
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)ferrox::transport::mieru::ParseTrafficPattern(input);
  (void)ferrox::transport::mieru::ParseTrafficPattern(convert::Base64Encode(input, convert::Base64Alphabet::kStd));
  ferrox::fuzz::RunChunkedReaders(data, size, RunReaders);
  return 0;
}
