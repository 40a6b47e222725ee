// The ShadowsocksR adapter: streams layered, from the socket outwards, as obfs plugin, stream
// cipher (or none) and protocol plugin, the destination in SOCKS form as the first write; datagrams
// through the cipher and the protocol plugin with the destination in front of each payload.
#pragma once

#include "adapter/outbound/base.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/ssr/obfs/obfs.hpp"
#include "transport/ssr/protocol/protocol.hpp"

namespace ferrox::adapter::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  FERROX_FIELDS(ShadowSocksROption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Password, R"(proxy:"password")"),
      FERROX_FIELD(Cipher, R"(proxy:"cipher")"),
      FERROX_FIELD(Obfs, R"(proxy:"obfs")"),
      FERROX_FIELD(ObfsParam, R"(proxy:"obfs-param,omitempty")"),
      FERROX_FIELD(Protocol, R"(proxy:"protocol")"),
      FERROX_FIELD(ProtocolParam, R"(proxy:"protocol-param,omitempty")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"))
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;

 private:
  const ShadowSocksROption option_;
  const transport::shadowsocks::core::CipherPtr cipher_;
  const transport::ssr::obfs::ObfsPtr obfs_;
  const transport::ssr::protocol::ProtocolPtr protocol_;
};

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

}  // namespace ferrox::adapter::outbound
