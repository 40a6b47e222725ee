// UDP-over-TCP streams as a server reads them: the first byte picks version 1 or 2, the rest is
// the stream. The decoders must stay inside the input; the server flow must hand out whole
// datagrams only, each re-encoding to the bytes it came from, and end with an error.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <array>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/support/bytes_conn.hpp"
#include "transport/uot/uot.hpp"

namespace {

using namespace ferrox;
namespace uot = ferrox::transport::uot;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Walks the input as the decoders see it: a request (version 2), then datagrams.
void Walk(std::span<const std::byte> in, int version) {
  bool with_addr = true;
  if (version == 2) {
    auto r = uot::DecodeRequest(in);
    if (r.status != uot::Decoded::kOk) return;
    Check(r.consumed <= in.size() && r.consumed <= 260);
    with_addr = !r.connect;
    in = in.subspan(r.consumed);
  }
  while (!in.empty()) {
    auto d = uot::DecodeDatagram(in, with_addr);
    if (d.status != uot::Decoded::kOk) {
      if (d.status == uot::Decoded::kNeedMore) Check(d.need > in.size());
      return;
    }
    Check(d.consumed > 0 && d.consumed <= in.size() && d.payload.size() <= uot::kMaxPayload);
    // Re-encoding gives back the same bytes, unless the address changes form on the way (a
    // mapped IPv4 in an IPv6 address, an IP literal sent as a name).
    std::vector<std::byte> again;
    Check(!uot::AppendDatagram(d.payload, with_addr ? &d.addr : nullptr, again));
    if (!with_addr || again[0] == in[0]) {
      Check(again.size() == d.consumed && std::equal(again.begin(), again.end(), in.begin()));
    }
    in = in.subspan(d.consumed);
  }
}

Task<void> Serve(boost::asio::io_context& io, std::string input, int version, size_t chunk) {
  auto conn = std::make_shared<testing::BytesConn>(io.get_executor(), std::move(input), chunk);
  uot::UotConn server(conn, {.version = version, .server = true});
  std::vector<std::byte> buf(70000);
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await server.ReadFrom(buf);
    if (r.err) co_return;
    Check(r.n <= uot::kMaxPayload);
  }
  std::abort();  // more datagrams than bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int version = (data[0] & 1) ? 2 : 1;
  const size_t chunk = (data[0] >> 1) % 13 + 1;
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  Walk(in, version);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Serve(io, std::string(reinterpret_cast<const char*>(data + 1), size - 1), version, chunk),
                        boost::asio::detached);
  io.run();
  return 0;
}
