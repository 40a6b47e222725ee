// WebSocket frames as either side receives them, fed in pieces of the sizes the input's first byte
// picks. The decoder must stay inside its buffer, never hand out more than asked, keep control
// payloads within 125 bytes, and stop for good at its first error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/ws/frame.hpp"

namespace {

using ferrox::transport::ws::FrameDecoder;

void Check(bool ok) {
  if (!ok) std::abort();
}

void Run(std::span<const std::byte> in, bool server, size_t piece, size_t max) {
  FrameDecoder dec(server, 1 << 16);
  size_t off = 0;
  for (;;) {
    auto ev = dec.Next(max);
    if (!ev) {
      Check(!dec.Next(max));
      return;
    }
    if (ev->kind == FrameDecoder::Event::kData) {
      Check(!ev->data.empty() && ev->data.size() <= max);
      continue;
    }
    if (ev->kind == FrameDecoder::Event::kControl) {
      Check(ev->payload.size() <= 125);
      continue;
    }
    if (off == in.size()) return;
    size_t n = std::min(piece, in.size() - off);
    dec.Append(in.subspan(off, n));
    off += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto in = std::as_bytes(std::span(data + 1, size - 1));
  size_t piece = 1 + (data[0] & 0x3F);
  size_t max = 1 + (data[0] >> 6) * 700;
  Run(in, true, piece, max);
  Run(in, false, piece, max);
  return 0;
}
