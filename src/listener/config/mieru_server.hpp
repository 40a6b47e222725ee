// The settings record of the mieru protocol server as the named `mieru` entries build it. Its
// JSON text (String, every field under its own name) is what the registry compares.
#pragma once

#include <map>
#include <string>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"

namespace ferrox::listener::config {

struct MieruServer {
  bool Enable = false;
  std::string Listen;     // addresses joined by ","
  std::string Transport;  // "TCP" or "UDP"
  std::map<std::string, std::string> Users;  // name -> password
  std::string TrafficPattern;
  FERROX_FIELDS(MieruServer, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Transport, ""),
                FERROX_FIELD(Users, ""), FERROX_FIELD(TrafficPattern, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
