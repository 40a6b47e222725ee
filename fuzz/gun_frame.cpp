// gRPC-style tunnel messages as either end receives them, fed in pieces of the size the input's
// first byte picks. The decoder must stay inside its buffer, hand out at most what is asked, and
// stop for good at its first error.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transport/gun/gun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto in = std::as_bytes(std::span(data + 1, size - 1));
  size_t piece = 1 + (data[0] & 0x3F);
  size_t max = 1 + (data[0] >> 6) * 700;
  ferrox::transport::gun::FrameDecoder dec;
  size_t off = 0;
  for (;;) {
    auto ev = dec.Next(max);
    if (!ev) {
      if (dec.Next(max)) std::abort();
      return 0;
    }
    if (!ev->need_more) {
      if (ev->data.empty() || ev->data.size() > max) std::abort();
      continue;
    }
    if (off == in.size()) return 0;
    size_t n = std::min(piece, in.size() - off);
    dec.Append(in.subspan(off, n));
    off += n;
  }
}
