// A 2022 method in the registry's form: the client side of streams and datagrams.
#pragma once

#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead2022/method.hpp"

namespace ferrox::transport::shadowsocks::shadowaead2022 {

class Cipher final : public core::Cipher {
 public:
  Cipher(const Method& method, Keys keys)
      : method_(method), keys_(std::make_shared<const Keys>(std::move(keys))) {}
  common::net::packet::EnhancePacketConnPtr PacketConn(common::net::packet::EnhancePacketConnPtr pc) const override;
  common::net::ConnPtr StreamConn(common::net::ConnPtr conn) const override;

 private:
  const Method& method_;
  std::shared_ptr<const Keys> keys_;
};

// The method `name` (exact) keyed from `password` (the key text or key list); nullopt when the name
// is not a 2022 method.
std::optional<Result<core::CipherPtr>> Pick(std::string_view name, std::string_view password);

}  // namespace ferrox::transport::shadowsocks::shadowaead2022
