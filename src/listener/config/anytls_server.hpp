// The settings record of the AnyTLS protocol server as the named `anytls` entries build it. Its
// JSON text (String, every field under its own name) is what the registry compares.
#pragma once

#include <map>
#include <string>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"

namespace ferrox::listener::config {

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::map<std::string, std::string> Users;  // name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string PaddingScheme;  // empty: the built-in scheme
  FERROX_FIELDS(AnyTLSServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(Certificate, ""), FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ClientAuthType, ""),
                FERROX_FIELD(ClientAuthCert, ""), FERROX_FIELD(EchKey, ""), FERROX_FIELD(PaddingScheme, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
