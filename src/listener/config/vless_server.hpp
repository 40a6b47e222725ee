// The settings record of the VLESS protocol server as the named `vless` entries build it. Its JSON
// text (String, every field under its own name) is what the registry compares.
#pragma once

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/auth_server.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  FERROX_FIELDS(VlessUser, FERROX_FIELD(Username, ""), FERROX_FIELD(UUID, ""), FERROX_FIELD(Flow, ""))
};

struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs;
  std::string ScMaxEachPostBytes;
  FERROX_FIELDS(XHTTPConfig, FERROX_FIELD(Path, ""), FERROX_FIELD(Host, ""), FERROX_FIELD(Mode, ""),
                FERROX_FIELD(NoSSEHeader, ""), FERROX_FIELD(ScStreamUpServerSecs, ""),
                FERROX_FIELD(ScMaxEachPostBytes, ""))
  bool Enabled() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
};

struct VlessServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  config::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  config::RealityConfig RealityConfig;
  handler::MuxOption MuxOption;
  FERROX_FIELDS(VlessServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(Decryption, ""), FERROX_FIELD(WsPath, ""), FERROX_FIELD(XHTTPConfig, ""),
                FERROX_FIELD(GrpcServiceName, ""), FERROX_FIELD(Certificate, ""), FERROX_FIELD(PrivateKey, ""),
                FERROX_FIELD(ClientAuthType, ""), FERROX_FIELD(ClientAuthCert, ""), FERROX_FIELD(EchKey, ""),
                FERROX_FIELD(RealityConfig, ""), FERROX_FIELD(MuxOption, R"(json:"mux-option")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
