// The settings of one HTTP, SOCKS or mixed listener, built in code (never decoded or printed), the
// REALITY server settings that the listeners and protocol servers carry, and the TLS settings of
// any server record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/structure/fields.hpp"
#include "listener/auth/auth.hpp"

namespace ferrox::listener::config {

// Rate limit of a REALITY fallback relay.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
  FERROX_FIELDS(RealityLimitFallback, FERROX_FIELD(AfterBytes, ""), FERROX_FIELD(BytesPerSec, ""),
                FERROX_FIELD(BurstBytesPerSec, ""))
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
  FERROX_FIELDS(RealityConfig, FERROX_FIELD(Dest, ""), FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ShortID, ""),
                FERROX_FIELD(ServerNames, ""), FERROX_FIELD(MaxTimeDifference, ""), FERROX_FIELD(Proxy, ""),
                FERROX_FIELD(LimitFallbackUpload, ""), FERROX_FIELD(LimitFallbackDownload, ""))
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  auth::AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;  // named like its type, as the settings call it
};

// Copies the five TLS keys (certificate, private key, client-auth type and certificate, ECH key)
// between any two records that carry them: an entry's options, a server's record, an AuthServer.
template <typename From, typename To>
void CopyTlsKeys(const From& from, To& to) {
  to.Certificate = from.Certificate;
  to.PrivateKey = from.PrivateKey;
  to.ClientAuthType = from.ClientAuthType;
  to.ClientAuthCert = from.ClientAuthCert;
  to.EchKey = from.EchKey;
}

// The TLS settings of a server record: its five TLS keys, and its REALITY settings when it has any.
template <typename Record>
AuthServer TlsSettingsOf(const Record& record) {
  AuthServer s;
  CopyTlsKeys(record, s);
  if constexpr (requires { s.RealityConfig = record.RealityConfig; }) s.RealityConfig = record.RealityConfig;
  return s;
}

}  // namespace ferrox::listener::config
