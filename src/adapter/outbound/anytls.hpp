// The AnyTLS adapter: streams multiplexed over pooled TLS sessions to an AnyTLS server, each
// stream opening with its destination; UDP rides one stream per packet connection through
// UDP-over-TCP version 2.
#pragma once

#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/ech/ech.hpp"
#include "transport/anytls/client.hpp"

namespace ferrox::adapter::outbound {

// Basic and Cert are embedded with an empty tag, so their own field lists supply their keys. Of
// the fields tagged here, Name, Server, Port and Password are the ones without omitempty.
struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  component::ech::ECHOptions ECHOpts;
  std::string ClientFingerprint;
  TLSCertOptions Cert;
  bool UDP = false;
  int IdleSessionCheckInterval = 0;
  int IdleSessionTimeout = 0;
  int MinIdleSession = 0;
  FERROX_FIELDS(AnyTLSOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Password, R"(proxy:"password")"),
      FERROX_FIELD(ALPN, R"(proxy:"alpn,omitempty")"),
      FERROX_FIELD(SNI, R"(proxy:"sni,omitempty")"),
      FERROX_FIELD(ECHOpts, R"(proxy:"ech-opts,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"),
      FERROX_EMBED(Cert, ""),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(IdleSessionCheckInterval, R"(proxy:"idle-session-check-interval,omitempty")"),
      FERROX_FIELD(IdleSessionTimeout, R"(proxy:"idle-session-timeout,omitempty")"),
      FERROX_FIELD(MinIdleSession, R"(proxy:"min-idle-session,omitempty")"))
};

// Overrides DialContext itself, where Base would go through openStream and by default dial a fresh
// TCP connection for each call; here the streams come from the sessions pooled by client_.
class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the session pool; later dials fail with the closed-pipe error.
  Error Close() override;

  // Dereferences client_, so it needs an adapter whose client is already set.
  const transport::anytls::Client& client() const { return *client_; }

 private:
  // A friend because client_ is private and has no setter. By returning a Result the function can
  // report a failed setup, which the constructor's signature has no room for.
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

  // Const after construction, so concurrent dials can read it without a lock.
  const AnyTLSOption option_;
  // Declared after option_, so it is destroyed first, while the options still exist.
  std::unique_ptr<transport::anytls::Client> client_;
};

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace ferrox::adapter::outbound
