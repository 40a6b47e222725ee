// The settings record of the TUIC protocol server, as the named `tuic` entries and the top-level
// `tuic-server` section build it. Its JSON text (String) is what the registry compares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct TuicServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<std::string> Token;  // version 4 tokens
  std::map<std::string, std::string> Users;  // version 5: UUID text -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(TuicServer, FERROX_FIELD(Enable, R"(json:"enable")"), FERROX_FIELD(Listen, R"(json:"listen")"),
                FERROX_FIELD(Token, R"(json:"token,omitempty")"), FERROX_FIELD(Users, R"(json:"users,omitempty")"),
                FERROX_FIELD(Certificate, R"(json:"certificate")"), FERROX_FIELD(PrivateKey, R"(json:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(json:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(json:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(json:"ech-key")"),
                FERROX_FIELD(CongestionController, R"(json:"congestion-controller,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(json:"max-idle-time,omitempty")"),
                FERROX_FIELD(AuthenticationTimeout, R"(json:"authentication-timeout,omitempty")"),
                FERROX_FIELD(ALPN, R"(json:"alpn,omitempty")"),
                FERROX_FIELD(MaxUdpRelayPacketSize, R"(json:"max-udp-relay-packet-size,omitempty")"),
                FERROX_FIELD(MaxDatagramFrameSize, R"(json:"max-datagram-frame-size,omitempty")"),
                FERROX_FIELD(CWND, R"(json:"cwnd,omitempty")"),
                FERROX_FIELD(MuxOption, R"(json:"mux-option,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
