// The Shadowsocks adapter: streams and datagrams to a Shadowsocks server, optionally behind the
// simple-obfs HTTP or TLS disguise. Every stream starts with the destination in SOCKS address form;
// every datagram carries its own address inside the sealed payload.
#pragma once

#include <optional>

#include "adapter/outbound/base.hpp"
#include "adapter/outbound/ss_plugins.hpp"
#include "transport/kcp/tunnel.hpp"
#include "transport/shadowsocks/core/cipher.hpp"

namespace ferrox::adapter::outbound {

// The host the disguises present when the entry names none.
inline constexpr std::string_view kDefaultObfsHost = "bing.com";

struct ShadowSocksOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::string Plugin;
  std::optional<common::yaml::Value> PluginOpts;
  bool UDPOverTCP = false;
  int UDPOverTCPVersion = 0;
  std::string ClientFingerprint;
  FERROX_FIELDS(ShadowSocksOption,
      FERROX_EMBED(Basic, ""),
      FERROX_FIELD(Name, R"(proxy:"name")"),
      FERROX_FIELD(Server, R"(proxy:"server")"),
      FERROX_FIELD(Port, R"(proxy:"port")"),
      FERROX_FIELD(Password, R"(proxy:"password")"),
      FERROX_FIELD(Cipher, R"(proxy:"cipher")"),
      FERROX_FIELD(UDP, R"(proxy:"udp,omitempty")"),
      FERROX_FIELD(Plugin, R"(proxy:"plugin,omitempty")"),
      FERROX_FIELD(PluginOpts, R"(proxy:"plugin-opts,omitempty")"),
      FERROX_FIELD(UDPOverTCP, R"(proxy:"udp-over-tcp,omitempty")"),
      FERROX_FIELD(UDPOverTCPVersion, R"(proxy:"udp-over-tcp-version,omitempty")"),
      FERROX_FIELD(ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")"))
};

// The options of the "obfs" plugin.
struct simpleObfsOption {
  std::string Mode;
  std::string Host;
  FERROX_FIELDS(simpleObfsOption,
      FERROX_FIELD(Mode, R"(obfs:"mode,omitempty")"),
      FERROX_FIELD(Host, R"(obfs:"host,omitempty")"))
};

class ShadowSocks final : public Base {
 public:
  ShadowSocks(BaseOption base, ShadowSocksOption option, transport::shadowsocks::core::CipherPtr method,
              std::string obfs_mode, std::optional<simpleObfsOption> obfs);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata) override;
  // The plugin and cipher layers over `c`, with the destination of `metadata` as the request.
  Task<Result<common::net::ConnPtr>> StreamConnContext(ContextPtr ctx, common::net::ConnPtr c,
                                                       const constant::Metadata& metadata) override;
  bool SupportUOT() const override { return option_.UDPOverTCP; }
  // A plugin layer with a handshake of its own (set once, before the first dial).
  void SetPlugin(SsPluginPtr plugin) { plugin_ = std::move(plugin); }
  // Stops the "kcptun" plugin's tunnel client from retiring sessions (ss_kcptun.cpp).
  Error Close() override;
  void SetKcptun(std::shared_ptr<transport::kcp::Client> client) { kcptun_ = std::move(client); }

 private:
  // UDP inside a stream of this proxy, framed as UDP over TCP of the configured version.
  Task<Result<constant::PacketConnPtr>> ListenPacketOverStream(ContextPtr ctx, MetadataPtr metadata);
  // A stream of the "kcptun" plugin's tunnel as the carrier (ss_kcptun.cpp).
  Task<Result<constant::ConnPtr>> dialKcptun(ContextPtr ctx, MetadataPtr metadata);

  const ShadowSocksOption option_;
  const transport::shadowsocks::core::CipherPtr method_;
  const std::string obfsMode_;
  const std::optional<simpleObfsOption> obfsOption_;
  SsPluginPtr plugin_;
  std::shared_ptr<transport::kcp::Client> kcptun_;
};

Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace ferrox::adapter::outbound
