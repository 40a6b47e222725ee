// The settings record of the TrustTunnel server decoded from a named `trusttunnel` entry. Its
// JSON text (String, every field under its own name) is what the server reports.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  AuthUsers Users;  // a later entry of a name replaces the earlier password
  RequiredTlsKeys Tls;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  FERROX_FIELDS(TrustTunnelServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty")"), FERROX_EMBED(Tls, ""),
                FERROX_FIELD(Network, R"(inbound:"network,omitempty")"),
                FERROX_FIELD(CongestionController, R"(inbound:"congestion-controller,omitempty")"),
                FERROX_FIELD(CWND, R"(inbound:"cwnd,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
