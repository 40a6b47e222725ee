// The ShadowsocksR protocol decoders over whatever a peer may send: each plugin's client side (after
// its header went out) and server side take the input in two pieces, then the datagram decoders
// take it whole. Nothing may crash, and a failed decode leaves no unread input behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/ssr/protocol/protocol.hpp"

using namespace ferrox;
namespace protocol = ferrox::transport::ssr::protocol;
using Bytes = std::vector<std::byte>;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"auth_sha1_v4", "auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a",
                                       "auth_chain_b"};
  static const std::vector<protocol::ProtocolPtr> protocols = [] {
    std::vector<protocol::ProtocolPtr> out;
    for (const char* name : kNames) {
      protocol::Base base{Bytes(16, std::byte{0x42}), 0, ""};
      out.push_back(*protocol::PickProtocol(name, base));
    }
    return out;
  }();
  if (size < 1) return 0;
  const size_t cut = data[0] % (size);
  const Bytes in(reinterpret_cast<const std::byte*>(data + 1), reinterpret_cast<const std::byte*>(data + size));
  const Bytes iv(16, std::byte{7});
  for (const auto& proto : protocols) {
    for (bool server : {false, true}) {
      auto codec = proto->NewStream(iv, server);
      if (!server) {
        Bytes head;
        Check(!codec->Encode(head, Bytes{std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1},
                                         std::byte{0}, std::byte{80}}));
      }
      Bytes out, pending(in.begin(), in.begin() + std::min(cut, in.size()));
      if (codec->Decode(out, pending)) Check(pending.empty());
      pending.insert(pending.end(), in.begin() + std::min(cut, in.size()), in.end());
      if (codec->Decode(out, pending)) Check(pending.empty());
    }
    for (bool server : {false, true}) {
      auto codec = proto->NewPacket(server);
      if (!codec) continue;
      Bytes datagram = in;
      auto plain = codec->DecodePacket(datagram);
      if (plain) Check(plain->data() >= datagram.data() && plain->data() + plain->size() <= datagram.data() + datagram.size());
    }
  }
  return 0;
}
