// The settings record of the TrustTunnel server as the named `trusttunnel` entries build it. Its
// JSON text (String, every field under its own name) is what the registry compares.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"

namespace ferrox::listener::config {

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::map<std::string, std::string> Users;  // name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  FERROX_FIELDS(TrustTunnelServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(Certificate, ""), FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ClientAuthType, ""),
                FERROX_FIELD(ClientAuthCert, ""), FERROX_FIELD(EchKey, ""), FERROX_FIELD(Network, ""),
                FERROX_FIELD(CongestionController, ""), FERROX_FIELD(CWND, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
