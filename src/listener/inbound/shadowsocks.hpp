// The `shadowsocks` entry of the `listeners` section: one Shadowsocks server over every address of
// the entry, started with the entry's additions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "constant/inbound.hpp"
#include "listener/config/shadowsocks_server.hpp"
#include "listener/inbound/base.hpp"
#include "listener/inbound/option.hpp"

namespace ferrox::listener::inbound {

struct ShadowTLSUser {
  std::string Name;
  std::string Password;
  FERROX_FIELDS(ShadowTLSUser, FERROX_FIELD(Name, R"(inbound:"name,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"))
};

struct ShadowTLSHandshakeOptions {
  std::string Dest;
  std::string Proxy;
  FERROX_FIELDS(ShadowTLSHandshakeOptions, FERROX_FIELD(Dest, R"(inbound:"dest")"),
                FERROX_FIELD(Proxy, R"(inbound:"proxy,omitempty")"))
};

struct ShadowTLS {
  bool Enable = false;
  int Version = 0;
  std::string Password;
  std::optional<std::vector<ShadowTLSUser>> Users;
  std::optional<ShadowTLSHandshakeOptions> Handshake;
  std::optional<std::map<std::string, ShadowTLSHandshakeOptions>> HandshakeForServerName;
  bool StrictMode = false;
  std::string WildcardSNI;
  FERROX_FIELDS(ShadowTLS, FERROX_FIELD(Enable, R"(inbound:"enable")"),
                FERROX_FIELD(Version, R"(inbound:"version,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(Handshake, R"(inbound:"handshake,omitempty")"),
                FERROX_FIELD(HandshakeForServerName, R"(inbound:"handshake-for-server-name,omitempty")"),
                FERROX_FIELD(StrictMode, R"(inbound:"strict-mode,omitempty")"),
                FERROX_FIELD(WildcardSNI, R"(inbound:"wildcard-sni,omitempty")"))
};

struct ShadowSocksOption {
  BaseOption Base;
  std::string Password;
  std::string Cipher;
  bool UDP = false;
  std::optional<config::MuxOption> MuxOption;
  std::optional<inbound::ShadowTLS> ShadowTLS;
  std::optional<config::KcpTun> KcpTun;
  FERROX_FIELDS(ShadowSocksOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Password, R"(inbound:"password")"),
                FERROX_FIELD(Cipher, R"(inbound:"cipher")"), FERROX_FIELD(UDP, R"(inbound:"udp,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty")"),
                FERROX_FIELD(ShadowTLS, R"(inbound:"shadow-tls,omitempty")"),
                FERROX_FIELD(KcpTun, R"(inbound:"kcp-tun,omitempty")"))
};

// The server record the entry runs: its address list, password, method, `udp` and the three
// optional settings copied field by field.
config::ShadowsocksServer ServerRecord(const ShadowSocksOption& option, const Base& base);

// Validates the base keys; opens nothing.
Result<constant::InboundListenerPtr> NewShadowSocks(ShadowSocksOption option);

}  // namespace ferrox::listener::inbound
