// The option records of the named inbounds of the `listeners` section, as the map decoder fills
// them (tag family "inbound"), and the configuration object the registry compares: the entry's
// kind together with the record's serialisation under its field names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "constant/inbound.hpp"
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

struct AuthUser {
  std::string Username;
  std::string Password;
  FERROX_FIELDS(AuthUser, FERROX_FIELD(Username, R"(inbound:"username")"), FERROX_FIELD(Password, R"(inbound:"password")"))
};
// Absent, empty and filled are three different settings (see GetAuthStore).
using AuthUsers = std::optional<std::vector<AuthUser>>;

struct RealityLimitOption {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  FERROX_FIELDS(RealityLimitOption, FERROX_FIELD(AfterBytes, R"(inbound:"after-bytes,omitempty")"),
                FERROX_FIELD(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")"),
                FERROX_FIELD(BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))
};

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitOption LimitFallbackUpload;
  RealityLimitOption LimitFallbackDownload;
  FERROX_FIELDS(RealityConfig, FERROX_FIELD(Dest, R"(inbound:"dest")"), FERROX_FIELD(PrivateKey, R"(inbound:"private-key")"),
                FERROX_FIELD(ShortID, R"(inbound:"short-id")"), FERROX_FIELD(ServerNames, R"(inbound:"server-names")"),
                FERROX_FIELD(MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")"),
                FERROX_FIELD(Proxy, R"(inbound:"proxy,omitempty")"),
                FERROX_FIELD(LimitFallbackUpload, R"(inbound:"limit-fallback-upload,omitempty")"),
                FERROX_FIELD(LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))
};

struct HTTPOption {
  BaseOption Base;
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;  // named like its type, as the key reads
  FERROX_FIELDS(HTTPOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))
};

// SOCKS and mixed entries are field for field alike.
struct SocksOption {
  BaseOption Base;
  AuthUsers Users;
  bool UDP = false;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::optional<inbound::RealityConfig> RealityConfig;
  FERROX_FIELDS(SocksOption, FERROX_EMBED(Base, ""), FERROX_FIELD(Users, R"(inbound:"users,omitempty")"),
                FERROX_FIELD(UDP, R"(inbound:"udp,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"))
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

// An option record as the registry holds it. Two configurations are Equal when they are of the
// same kind and their records serialise to the same bytes (every field under its field name, in
// declaration order, an absent list as null and an empty one as []).
class OptionConfig : public constant::InboundConfig {
 public:
  virtual std::string_view Kind() const = 0;
  virtual std::string Serialized() const = 0;
  bool Equal(const constant::InboundConfig& other) const override {
    // Capability query: a configuration of another family is simply not equal.
    const auto* o = dynamic_cast<const OptionConfig*>(&other);
    return o != nullptr && o->Kind() == Kind() && o->Serialized() == Serialized();
  }
};

template <typename T>
class TypedConfig final : public OptionConfig {
 public:
  TypedConfig(std::string_view kind, T record) : kind_(kind), record_(std::move(record)) {}
  std::string_view Kind() const override { return kind_; }
  std::string Serialized() const override {
    common::json::Writer w;
    common::structure::WriteJSON(w, record_);
    return w.Take();
  }
  std::string Name() const override { return record_.Base.NameStr; }
  const T& Record() const { return record_; }

 private:
  std::string_view kind_;
  T record_;
};

}  // namespace ferrox::listener::inbound
