// The mieru adapter: sessions to a mieru server over TCP underlays that the client reuses by its
// multiplexing level. Each TCP dial is a CONNECT session; UDP rides one UDP ASSOCIATE session per
// packet connection, its datagrams framed on the session stream.
#pragma once

#include <memory>
#include <string>

#include "adapter/outbound/base.hpp"
#include "transport/mieru/client.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::adapter::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  FERROX_FIELDS(MieruOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port,omitempty")"),
      FERROX_FIELD(PortRange, R"(proxy:"port-range,omitempty")"),
      FERROX_FIELD(Transport, R"(proxy:"transport")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(UserName, R"(proxy:"username")"),
      FERROX_FIELD(Password, R"(proxy:"password")"),
      FERROX_FIELD(Multiplexing, R"(proxy:"multiplexing,omitempty")"),
      FERROX_FIELD(HandshakeMode, R"(proxy:"handshake-mode,omitempty")"),
      FERROX_FIELD(TrafficPattern, R"(proxy:"traffic-pattern,omitempty")"))
};

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option);
  ~Mieru() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes every underlay; a later dial starts afresh.
  Error Close() override;

  const transport::mieru::Client& client() const { return *client_; }

 private:
  friend Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

  // A session whose request the server accepted, or "dial to %s failed: %w" naming `dest`.
  Task<Result<common::net::ConnPtr>> Open(ContextPtr ctx, uint8_t command, const transport::socks5::Addr& target,
                                          const std::string& dest);

  const MieruOption option_;
  std::shared_ptr<transport::mieru::Client> client_;
};

// Validates the option record (the first failure, wrapped as "failed to build mieru client
// config: failed to validate mieru option: …"); dials nothing.
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

}  // namespace ferrox::adapter::outbound
