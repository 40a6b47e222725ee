// The TUN system stack's packet handling: any bytes parse to nothing or to offsets inside the
// packet; rewriting a parsed TCP or UDP packet keeps valid checksums valid and parses again to the
// new endpoints; an echo request turned into its reply keeps its checksums valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "listener/tun/packet.hpp"

using namespace ferrox::listener::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> p(data, data + size);
  auto v = Parse(p);
  if (!v) return 0;
  if (v->l4 > v->length || v->length > p.size() || (v->payload && v->payload > v->length)) std::abort();
  const bool valid = ChecksumsValid(p, *v);
  if (v->proto == kProtoTCP || v->proto == kProtoUDP) {
    Endpoint src = v->dst, dst = v->src;
    src.ip.b[src.ip.size() - 1] ^= 0x5a;
    src.port = static_cast<uint16_t>(src.port * 31 + 7);
    dst.port ^= 0x1234;
    Rewrite(p, *v, src, dst);
    auto after = Parse(p);
    if (!after || !(after->src == src) || !(after->dst == dst)) std::abort();
    if (valid && !ChecksumsValid(p, *after)) std::abort();
    std::vector<uint8_t> reply(p.size() + 64);
    const size_t n = BuildUDP(reply, dst, src, std::span<const uint8_t>(p).subspan(v->payload, v->length - v->payload));
    if (n != 0) {
      auto built = Parse(std::span<const uint8_t>(reply).first(n));
      if (!built || !ChecksumsValid(std::span<const uint8_t>(reply).first(n), *built)) std::abort();
    }
  } else if (EchoRequestToReply(p, *v)) {
    auto after = Parse(p);
    if (!after || (valid && !ChecksumsValid(p, *after))) std::abort();
  }
  return 0;
}
