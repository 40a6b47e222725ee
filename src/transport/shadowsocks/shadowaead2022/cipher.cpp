/*
 * Looks up a method by name, parses its keys, and builds client streams and datagram connections
 * that share one key set through a shared pointer.
 */
#include "transport/shadowsocks/shadowaead2022/cipher.hpp"

#include "transport/shadowsocks/shadowaead2022/packet.hpp"
#include "transport/shadowsocks/shadowaead2022/stream.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {

common::net::packet::EnhancePacketConnPtr Cipher::PacketConn(common::net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<ClientPacketConn>(std::move(pc), method_, keys_);
}

common::net::ConnPtr Cipher::StreamConn(common::net::ConnPtr conn) const {
  return Conn::Client(std::move(conn), method_, keys_);
}

// An unknown name gives nullopt, so a caller can try elsewhere; a known name with a bad key gives
// an error inside the optional.
std::optional<Result<core::CipherPtr>> Pick(std::string_view name, std::string_view password) {
  const Method* method = FindMethod(name);
  if (!method) return std::nullopt;
  auto keys = ParseKeys(*method, password);
  if (!keys) return Result<core::CipherPtr>(keys.error());
  return Result<core::CipherPtr>(core::CipherPtr(std::make_shared<Cipher>(*method, std::move(*keys))));
}

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
