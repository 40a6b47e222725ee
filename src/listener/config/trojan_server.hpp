// The settings record of the Trojan protocol server as the named `trojan` entries build it. Its
// JSON text (String, every field under its own name) is what the registry compares.
#pragma once

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/auth_server.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct TrojanUser {
  std::string Username;
  std::string Password;
  FERROX_FIELDS(TrojanUser, FERROX_FIELD(Username, ""), FERROX_FIELD(Password, ""))
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  FERROX_FIELDS(TrojanSSOption, FERROX_FIELD(Enabled, ""), FERROX_FIELD(Method, ""), FERROX_FIELD(Password, ""))
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  handler::MuxOption MuxOption;
  config::TrojanSSOption TrojanSSOption;
  // "host:port" of the server that a connection with an unknown key is handed to, bytes and all,
  // so that a prober meets an ordinary web server; empty: such a connection is closed.
  std::string Fallback;
  FERROX_FIELDS(TrojanServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(WsPath, ""), FERROX_FIELD(GrpcServiceName, ""), FERROX_FIELD(Certificate, ""),
                FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ClientAuthType, ""), FERROX_FIELD(ClientAuthCert, ""),
                FERROX_FIELD(EchKey, ""), FERROX_FIELD(RealityConfig, ""), FERROX_FIELD(MuxOption, ""),
                FERROX_FIELD(TrojanSSOption, ""), FERROX_FIELD(Fallback, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
