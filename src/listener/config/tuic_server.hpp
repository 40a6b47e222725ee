// The settings record of the TUIC protocol server, as a named `tuic` entry decodes it and the
// top-level `tuic-server` section builds it. Its JSON text (String) is what the registry compares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

// The TLS keys are its own (the top-level section sets them one by one); an entry must name the
// certificate and the private key.
struct TuicServer : TlsKeys {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<std::string> Token;  // version 4 tokens
  std::map<std::string, std::string> Users;  // version 5: UUID text -> password
  std::string CongestionController;
  int64_t MaxIdleTime = 0;
  int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  int64_t MaxUdpRelayPacketSize = 0;
  int64_t MaxDatagramFrameSize = 0;
  int64_t CWND = 0;
  std::optional<handler::MuxOption> MuxOption;
  FERROX_FIELDS(TuicServer, FERROX_FIELD(Enable, R"(inbound:"-" json:"enable")"),
                FERROX_FIELD(Listen, R"(inbound:"-" json:"listen")"),
                FERROX_FIELD(Token, R"(inbound:"token,omitempty" json:"token,omitempty")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty" json:"users,omitempty")"),
                FERROX_FIELD(Certificate, R"(inbound:"certificate" json:"certificate")"),
                FERROX_FIELD(PrivateKey, R"(inbound:"private-key" json:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty" json:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty" json:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(inbound:"ech-key,omitempty" json:"ech-key")"),
                FERROX_FIELD(CongestionController,
                             R"(inbound:"congestion-controller,omitempty" json:"congestion-controller,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty" json:"max-idle-time,omitempty")"),
                FERROX_FIELD(AuthenticationTimeout,
                             R"(inbound:"authentication-timeout,omitempty" json:"authentication-timeout,omitempty")"),
                FERROX_FIELD(ALPN, R"(inbound:"alpn,omitempty" json:"alpn,omitempty")"),
                FERROX_FIELD(MaxUdpRelayPacketSize,
                             R"(inbound:"max-udp-relay-packet-size,omitempty" json:"max-udp-relay-packet-size,omitempty")"),
                FERROX_FIELD(MaxDatagramFrameSize, R"(inbound:"-" json:"max-datagram-frame-size,omitempty")"),
                FERROX_FIELD(CWND, R"(inbound:"cwnd,omitempty" json:"cwnd,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
