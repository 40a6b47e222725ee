// The settings record of the AnyTLS protocol server, decoded from a named `anytls` entry. Its JSON
// text (String, every field under its own name) is what the server reports.
#pragma once

#include <map>
#include <string>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::map<std::string, std::string> Users;  // name -> password
  RequiredTlsKeys Tls;
  std::string PaddingScheme;  // empty: the built-in scheme
  FERROX_FIELDS(AnyTLSServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty")"), FERROX_EMBED(Tls, ""),
                FERROX_FIELD(PaddingScheme, R"(inbound:"padding-scheme,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
