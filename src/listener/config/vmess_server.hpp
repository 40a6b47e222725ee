// The settings record of the VMess protocol server, as the named `vmess` entries and the top-level
// `vmess-config` build it. Its JSON text (String) is what the registry compares to decide whether a
// running server keeps running, and what it reports as `vmess-config`.
#pragma once

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/auth_server.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  FERROX_FIELDS(VmessUser, FERROX_FIELD(Username, ""), FERROX_FIELD(UUID, ""), FERROX_FIELD(AlterID, ""))
};

// No JSON keys of its own but the multiplex settings: written under the field names.
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;  // named like its type, as the settings call it
  handler::MuxOption MuxOption;
  FERROX_FIELDS(VmessServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(WsPath, ""), FERROX_FIELD(GrpcServiceName, ""), FERROX_FIELD(Certificate, ""),
                FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ClientAuthType, ""), FERROX_FIELD(ClientAuthCert, ""),
                FERROX_FIELD(EchKey, ""), FERROX_FIELD(RealityConfig, ""),
                FERROX_FIELD(MuxOption, R"(json:"mux-option")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
