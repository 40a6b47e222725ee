// The settings record of the Trojan protocol server decoded from a named `trojan` entry. Its
// JSON text (String, every field under its own name) is what the server reports.
#pragma once

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

struct TrojanUser {
  std::string Username;
  std::string Password;
  FERROX_FIELDS(TrojanUser, FERROX_FIELD(Username, R"(inbound:"username,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password")"))
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  FERROX_FIELDS(TrojanSSOption, FERROX_FIELD(Enabled, R"(inbound:"enabled,omitempty")"),
                FERROX_FIELD(Method, R"(inbound:"method,omitempty")"),
                FERROX_FIELD(Password, R"(inbound:"password,omitempty")"))
};

struct TrojanServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<TrojanUser> Users;
  StreamServerKeys Stream;
  config::TrojanSSOption TrojanSSOption;
  // "host:port" of the server that a connection with an unknown key is handed to, bytes and all,
  // so that a prober meets an ordinary web server; empty: such a connection is closed.
  std::string Fallback;
  FERROX_FIELDS(TrojanServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Users, R"(inbound:"users")"), FERROX_EMBED(Stream, ""),
                FERROX_FIELD(TrojanSSOption, R"(inbound:"ss-option,omitempty")"),
                FERROX_FIELD(Fallback, R"(inbound:"fallback,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
