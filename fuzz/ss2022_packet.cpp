// The 2022 Shadowsocks datagram decoders over any datagram: the server's (separate header,
// identity header, body) for an AES and a ChaCha method and with users behind an identity key,
// and the client's for server datagrams. Forged input fails cleanly; whatever a client packs
// opens on the server to the same plaintext, once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "transport/shadowsocks/shadowaead2022/packet.hpp"

using namespace ferrox;
using namespace ferrox::transport::shadowsocks::shadowaead2022;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Side {
  const Method& method;
  std::shared_ptr<const Keys> client;
  std::shared_ptr<const ServerKeys> server;
};

Side Make(const char* name, const std::string& key, const std::string& user) {
  const Method& m = *FindMethod(name);
  std::string client = user.empty() ? key : key + ":" + user;
  auto server = user.empty() ? *ServerKeys::Single(m, key) : *ServerKeys::Multi(m, key, {{"u", user}});
  return {m, std::make_shared<const Keys>(*ParseKeys(m, client)), server};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Side sides[] = {
      Make("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", ""),
      Make("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "oKGio6SlpqeoqaqrrK2urw=="),
      Make("2022-blake3-chacha8-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ""),
  };
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  const auto from = common::net::Addr::Udp(*common::net::AddrPort::Parse("127.0.0.1:9"));
  for (const Side& side : sides) {
    ServerPacketConn server(nullptr, side.server, std::chrono::seconds(300));
    ClientPacketConn client(nullptr, side.method, side.client);
    std::vector<std::byte> datagram(in.begin(), in.end());
    auto plain = server.Unpack(datagram, from);
    if (plain) Check(plain->data() >= datagram.data() && plain->data() + plain->size() <= datagram.data() + datagram.size());
    datagram.assign(in.begin(), in.end());
    (void)client.Unpack(datagram);

    auto packed = client.Pack(in);
    auto copy = packed;
    auto opened = server.Unpack(copy, from);
    Check(opened && std::equal(opened->begin(), opened->end(), in.begin(), in.end()));
    copy = packed;
    Check(!server.Unpack(copy, from));
    auto reply = server.Pack(in, from);
    Check(reply.has_value());
    auto back = client.Unpack(*reply);
    Check(back && std::equal(back->begin(), back->end(), in.begin(), in.end()));
  }
  return 0;
}
