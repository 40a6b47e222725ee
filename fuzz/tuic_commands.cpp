// Commands as a TUIC server or client receives them (a datagram, a unidirectional stream): the
// head, every command reader of both versions, and the reassembly of version 5 fragments. Nothing
// may read past the input or trust a length beyond it; a decoded command re-encodes to the same
// bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/tuic/protocol.hpp"

namespace tuic = ferrox::transport::tuic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tuic::DeFragger defrag;
  const auto in = std::span(reinterpret_cast<const std::byte*>(data), size);
  tuic::SpanReader r(in);
  auto h = tuic::ReadHead(r);
  if (!h) return 0;
  std::vector<std::byte> again;
  switch (h->type) {
    case tuic::kAuthenticate: (void)tuic::ReadAuthenticateWithHead(*h, r); break;
    case tuic::kConnect: {
      auto a = tuic::ReadConnectWithHead(*h, r);
      if (a) {
        tuic::AppendConnect(again, h->version, *a);
        (void)a->String();
        (void)a->ToSocks();
      }
      break;
    }
    case tuic::kPacket: {
      auto p = tuic::ReadPacketWithHead(*h, r);
      if (!p) break;
      tuic::AppendPacket(again, *p);
      if (h->version != tuic::kVersion4) (void)defrag.Feed(*p);
      break;
    }
    case tuic::kDissociate: (void)tuic::ReadDissociateWithHead(*h, r); break;
    case tuic::kResponse: (void)tuic::ReadResponseWithHead(*h, r); break;
    default: (void)tuic::CommandTypeText(h->type, h->version); break;
  }
  const size_t used = size - r.Rest().size();
  // The version byte written back is the one read; a v4 address of type 0xff reads a port too.
  if (!again.empty() && (again.size() != used || std::memcmp(again.data(), data, used) != 0)) std::abort();
  return 0;
}
