// Packets a KCP tunnel peer sends, after the cipher: the error-correction decoder feeding KCP, and
// KCP's stream through the compression-framing reader. The input is a series of packets, each
// behind a one-byte length. Nothing may read out of bounds, and received data stays within the
// receive window however the segments are numbered.
#include <cstdlib>
#include <vector>

#include "transport/kcp/arq.hpp"
#include "transport/kcp/comp_stream.hpp"
#include "transport/kcp/fec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::transport::kcp;
  if (size < 1) return 0;
  const bool small = data[0] & 1;
  constexpr uint32_t kWindow = 16;
  ArqSettings s{.receive_window = kWindow, .packet_size = 200};
  Arq arq(0x2ca8f5ba, s, [](std::span<const std::byte>) {});
  auto rs = ReedSolomon::Make(small ? 2 : 10, small ? 1 : 3);
  if (!rs) std::abort();
  uint32_t now = 0;
  FecDecoder fec(*rs, [&](std::span<const std::byte> kcp, bool regular) { arq.Input(kcp, regular, now); });
  SnappyFrameReader snappy;
  std::vector<std::byte> decoded, buf(4096);
  const auto* p = reinterpret_cast<const std::byte*>(data + 1);
  size_t left = size - 1;
  while (left > 0) {
    const size_t n = std::min<size_t>(static_cast<uint8_t>(p[0]), left - 1);
    const std::span<const std::byte> packet(p + 1, n);
    if (IsFecPacket(packet)) {
      fec.Decode(packet, now);
    } else {
      arq.Input(packet, true, now);
    }
    now += 10;
    arq.Flush(now);
    if (arq.Readable() > kWindow * arq.mss()) std::abort();
    const size_t got = arq.Recv(buf);
    snappy.Feed(std::span(buf).first(got), decoded);
    if (decoded.size() > (1 << 20)) decoded.clear();
    p += 1 + n;
    left -= 1 + n;
  }
  return 0;
}
