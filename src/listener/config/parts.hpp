// The parts server records are made of, each decoded from a `listeners` entry (tag family
// "inbound") and printed (JSON, under the field names) through its own field table: users with
// passwords, the five TLS keys, the REALITY settings, and what the stream protocol servers (VMess,
// VLESS, Trojan) share in front of their own protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/structure/fields.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct AuthUser {
  std::string Username;
  std::string Password;
  FERROX_FIELDS(AuthUser, FERROX_FIELD(Username, R"(inbound:"username")"), FERROX_FIELD(Password, R"(inbound:"password")"))
};
// Absent, empty and filled are three different settings (see GetAuthStore).
using AuthUsers = std::optional<std::vector<AuthUser>>;

// The TLS keys of a server that may run without TLS: every key may be left out.
struct TlsKeys {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  FERROX_FIELDS(TlsKeys, FERROX_FIELD(Certificate, R"(inbound:"certificate,omitempty")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key,omitempty")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"))
};

// The same keys for a server that cannot run without TLS: an entry must name the certificate and
// the private key (even if empty).
struct RequiredTlsKeys : TlsKeys {
  FERROX_FIELDS(RequiredTlsKeys, FERROX_FIELD(Certificate, R"(inbound:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"))
};

// Rate limit of a REALITY fallback relay.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  FERROX_FIELDS(RealityLimitFallback, FERROX_FIELD(AfterBytes, R"(inbound:"after-bytes,omitempty")"),
                FERROX_FIELD(BytesPerSec, R"(inbound:"bytes-per-sec,omitempty")"),
                FERROX_FIELD(BurstBytesPerSec, R"(inbound:"burst-bytes-per-sec,omitempty")"))
};

// REALITY server settings; REALITY is asked for when PrivateKey is not empty.
struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  FERROX_FIELDS(RealityConfig, FERROX_FIELD(Dest, R"(inbound:"dest")"), FERROX_FIELD(PrivateKey, R"(inbound:"private-key")"),
                FERROX_FIELD(ShortID, R"(inbound:"short-id")"), FERROX_FIELD(ServerNames, R"(inbound:"server-names")"),
                FERROX_FIELD(MaxTimeDifference, R"(inbound:"max-time-difference,omitempty")"),
                FERROX_FIELD(Proxy, R"(inbound:"proxy,omitempty")"),
                FERROX_FIELD(LimitFallbackUpload, R"(inbound:"limit-fallback-upload,omitempty")"),
                FERROX_FIELD(LimitFallbackDownload, R"(inbound:"limit-fallback-download,omitempty")"))
};

// What VMess, VLESS and Trojan servers share: the carriers they accept (WebSocket path, gRPC
// service name), TLS or REALITY beneath, and the multiplex settings of their handler.
struct StreamServerKeys {
  std::string WsPath;
  std::string GrpcServiceName;
  TlsKeys Tls;
  config::RealityConfig RealityConfig;  // named like its type, as the key reads
  handler::MuxOption MuxOption;
  FERROX_FIELDS(StreamServerKeys, FERROX_FIELD(WsPath, R"(inbound:"ws-path,omitempty")"),
                FERROX_FIELD(GrpcServiceName, R"(inbound:"grpc-service-name,omitempty")"), FERROX_EMBED(Tls, ""),
                FERROX_FIELD(RealityConfig, R"(inbound:"reality-config,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option")"))
};

}  // namespace ferrox::listener::config
