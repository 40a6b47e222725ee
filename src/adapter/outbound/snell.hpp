// The Snell adapter: streams to a Snell server in protocol versions 1 to 3 (version 2 reusing
// connections through a pool), datagrams inside a stream in version 3, optionally behind the
// simple-obfs HTTP or TLS disguise.
#pragma once

#include <optional>

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/shadowsocks.hpp"
#include "transport/snell/snell.hpp"

namespace ferrox::adapter::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  std::optional<common::yaml::Value> ObfsOpts;
  FERROX_FIELDS(SnellOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Psk, R"(proxy:"psk")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(Version, R"(proxy:"version,omitempty")"),
      FERROX_FIELD(ObfsOpts, R"(proxy:"obfs-opts,omitempty")"))
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, simpleObfsOption obfs);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // The disguise, the encrypted stream and the request of `metadata` over `c`.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return true; }
  int Version() const { return option_.Version; }

 private:
  transport::snell::SnellPtr snellStreamConn(common::net::ConnPtr c);
  Task<Error> writeHeaderContext(ContextPtr ctx, common::net::ConnPtr c, const constant::Metadata& metadata);
  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

  const SnellOption option_;
  const simpleObfsOption obfsOption_;
  transport::snell::PoolPtr pool_;  // version 2 only
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace ferrox::adapter::outbound
