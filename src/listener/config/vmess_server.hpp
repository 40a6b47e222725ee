// The settings record of the VMess protocol server, as a named `vmess` entry decodes it and the
// top-level `vmess-config` builds it. Its JSON text (String) is what the registry compares to decide whether a
// running server keeps running, and what it reports as `vmess-config`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  FERROX_FIELDS(VmessUser, FERROX_FIELD(Username, R"(inbound:"username,omitempty")"),
                FERROX_FIELD(UUID, R"(inbound:"uuid")"), FERROX_FIELD(AlterID, R"(inbound:"alterId,omitempty")"))
};

// No JSON keys of its own but the multiplex settings: written under the field names.
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::optional<std::vector<VmessUser>> Users;  // absent: an entry without `users`, refused
  StreamServerKeys Stream;
  FERROX_FIELDS(VmessServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Users, R"(inbound:"users")"), FERROX_EMBED(Stream, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
