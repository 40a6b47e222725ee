// Feeds arbitrary bytes to the Vision frame parser (the first frame's id checked, later headers
// short) and to the inner TLS detection: neither may read out of bounds, loop, or trust a length
// beyond the input.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "../tests/support/bytes_conn.hpp"
#include "chunked_readers.hpp"
#include "transport/vless/vision.hpp"

namespace {

ferrox::Task<void> RunParser(boost::asio::io_context& io, const std::string& input, size_t chunk) {
  using namespace ferrox;
  namespace vision = transport::vless::vision;
  // The id the seeds start with, so that inputs get past the first header.
  const auto id = *common::utils::UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811");
  testing::BytesConn in(io.get_executor(), input, chunk);
  vision::FrameReader reader(id);
  std::array<std::byte, 700> buf;
  for (int i = 0; i < 256; ++i) {
    auto c = co_await reader.Read(in, buf);
    if (c.err || c.ended) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ferrox::transport::vless::vision::TlsFilter filter;
  const auto bytes = std::as_bytes(std::span(data, size));
  for (size_t at = 0; at < bytes.size(); at += 97) filter.Inspect(bytes.subspan(at));
  (void)ferrox::transport::vless::vision::Reshape(bytes);
  ferrox::fuzz::RunChunkedReaders(data, size, RunParser);
  return 0;
}
