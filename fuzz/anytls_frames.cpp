// Frames from an AnyTLS client into a server session: the frame reader and everything the receive
// loop does with what it reads (settings, streams, data, heartbeats, unknown commands). It may
// neither read out of bounds, trust a length beyond the input, nor hang once the client has gone.
// An odd first byte puts valid settings in front, so that streams open.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "one_conn.hpp"
#include "transport/anytls/session.hpp"

namespace anytls = ferrox::transport::anytls;

namespace {

ferrox::Task<void> Drain(anytls::StreamPtr s) {
  co_await s->HandshakeSuccess();
  std::byte buf[512];
  while (!(co_await s->Read(buf)).err) {
  }
  s->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<std::byte> in;
  if (data[0] & 1) {
    constexpr std::string_view kSettings = "v=2";
    anytls::AppendFrame(in, anytls::kCmdSettings, 0, std::as_bytes(std::span(kSettings)));
  }
  const auto* rest = reinterpret_cast<const std::byte*>(data + 1);
  in.insert(in.end(), rest, rest + size - 1);
  ferrox::fuzz::RunOneConn(reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                           [](ferrox::common::net::ConnPtr conn) -> ferrox::Task<void> {
                             co_await anytls::Session::Serve(std::move(conn),
                                                             std::make_shared<anytls::PaddingHolder>(), Drain);
                           });
  return 0;
}
