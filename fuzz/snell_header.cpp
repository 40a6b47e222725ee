// The Snell request header decoder and the server packet decoder over any bytes: a request that
// decodes never claims more bytes than it was given and, without a client id, encodes back to the
// same bytes; a packet never fills more than the buffer or the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/snell/snell.hpp"

namespace snell = ferrox::transport::snell;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  auto req = snell::DecodeRequest(in);
  if (req && *req) {
    const snell::Request& r = **req;
    Check(r.size <= size);
    if (r.command != snell::kCommandUDP && in[2] == std::byte{0}) {
      auto again = snell::TCPHeader(r.host, r.port, r.command == snell::kCommandConnectV2 ? 2 : 1);
      Check(again.has_value() && again->size() == r.size && std::equal(again->begin(), again->end(), in.begin()));
    }
  }

  for (size_t cap : {size_t{0}, size_t{5}, size_t{65536}}) {
    std::vector<std::byte> buf(cap);
    auto p = snell::DecodeServerPacket(in, buf);
    if (!p.err) Check(p.n <= cap && p.n + 7 <= size);
  }
  return 0;
}
