// The option records of the named inbounds of the `listeners` section, as the map decoder fills
// them (tag family "inbound"), and the configuration object the registry compares: the entry's
// kind together with its record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/fields.hpp"
#include "constant/inbound.hpp"
#include "listener/config/parts.hpp"
#include "listener/config/tun.hpp"

namespace ferrox::listener::inbound {

// The keys every entry has.
struct BaseOption {
  std::string NameStr;
  std::string Listen;  // IP literal; "0.0.0.0" when empty
  std::string Port;    // ports and ranges, "," or "/" separated
  std::string SpecialRules;
  std::string SpecialProxy;
  FERROX_FIELDS(BaseOption, FERROX_FIELD(NameStr, R"(inbound:"name")"), FERROX_FIELD(Listen, R"(inbound:"listen,omitempty")"),
                FERROX_FIELD(Port, R"(inbound:"port,omitempty")"), FERROX_FIELD(SpecialRules, R"(inbound:"rule,omitempty")"),
                FERROX_FIELD(SpecialProxy, R"(inbound:"proxy,omitempty")"))
};

using config::AuthUser;
using config::AuthUsers;

// The keys an HTTP, SOCKS or mixed entry adds to the base keys (SOCKS and mixed add `udp`).
struct AuthServerKeys {
  AuthUsers Users;
  config::TlsKeys Tls;
  config::RealityConfig RealityConfig;  // named like its type, as the key reads
  FERROX_FIELDS(AuthServerKeys, FERROX_FIELD(Users, R"(inbound:"users,omitempty")"), FERROX_EMBED(Tls, ""),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))
};

struct HTTPOption {
  BaseOption Base;
  AuthServerKeys Server;
  FERROX_FIELDS(HTTPOption, FERROX_EMBED(Base, ""), FERROX_EMBED(Server, ""))
};

// SOCKS and mixed entries are field for field alike.
struct SocksOption {
  BaseOption Base;
  AuthServerKeys Server;
  bool UDP = false;
  FERROX_FIELDS(SocksOption, FERROX_EMBED(Base, ""), FERROX_EMBED(Server, ""),
                FERROX_FIELD(UDP, R"(inbound:"udp,omitempty")"))
};
using MixedOption = SocksOption;

struct RedirOption {
  BaseOption Base;
  FERROX_FIELDS(RedirOption, FERROX_EMBED(Base, ""))
};

struct TProxyOption {
  BaseOption Base;
  bool UDP = false;
  FERROX_FIELDS(TProxyOption, FERROX_EMBED(Base, ""), FERROX_FIELD(UDP, R"(inbound:"udp,omitempty")"))
};

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
  FERROX_FIELDS(TunnelOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Network, R"(inbound:"network")"),
                FERROX_FIELD(Target, R"(inbound:"target")"))
};

// A `tun` entry: the base keys (checked, binding nothing) and the TUN keys, decoded separately
// under their own names (ParseListener), with the device's IPv4 addresses, which top-level
// settings derive from the fake-IP range, given here directly.
struct TunOption {
  BaseOption Base;
  config::TunOptions Tun;
  std::vector<common::net::Prefix> Inet4Address;
  FERROX_FIELDS(TunOption, FERROX_EMBED(Base, ""), FERROX_EMBED(Tun, ""),
                FERROX_FIELD(Inet4Address, R"(inbound:"inet4-address,omitempty")"))
};

// A `listeners` entry that runs one protocol server: the base keys and the server's own record,
// decoded side by side from the one map. The entry fills in what the record derives from the
// base keys (Enable, Listen) before it holds the record, and starts the server from it.
template <typename Record>
struct ServerOption {
  BaseOption Base;
  Record Server;
  FERROX_FIELDS(ServerOption, FERROX_EMBED(Base, ""), FERROX_EMBED(Server, ""))
};

// An option record as the registry holds it. Two configurations are Equal when they are of the
// same kind and their records are equal field by field (an absent list is not an empty one).
class OptionConfig : public constant::InboundConfig {
 public:
  virtual std::string_view Kind() const = 0;
  virtual bool SameRecord(const OptionConfig& other) const = 0;
  bool Equal(const constant::InboundConfig& other) const override {
    // Capability query: a configuration of another family is simply not equal.
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o != nullptr && o->Kind() == Kind() && SameRecord(*o);
  }
};

template <typename T>
class TypedConfig final : public OptionConfig {
 public:
  TypedConfig(std::string_view kind, T record) : kind_(kind), record_(std::move(record)) {}
  std::string_view Kind() const override { return kind_; }
  bool SameRecord(const OptionConfig& other) const override {
    const auto* o = dynamic_cast<const TypedConfig*>(&other);
    return o != nullptr && common::structure::Equal(o->record_, record_);
  }
  std::string Name() const override { return record_.Base.NameStr; }
  const T& Record() const { return record_; }

 private:
  std::string_view kind_;
  T record_;
};

}  // namespace ferrox::listener::inbound
