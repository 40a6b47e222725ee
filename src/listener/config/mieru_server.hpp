// The settings record of the mieru protocol server decoded from a named `mieru` entry. Its
// JSON text (String, every field under its own name) is what the server reports.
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
  FERROX_FIELDS(MieruServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Transport, R"(inbound:"transport")"), FERROX_FIELD(Users, R"(inbound:"users")"),
                FERROX_FIELD(TrafficPattern, R"(inbound:"traffic-pattern,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
