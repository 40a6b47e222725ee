// The settings record of the Hysteria2 server as the named `hysteria2` entries build it. Its JSON
// text (String) is what the registry compares.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  std::optional<handler::MuxOption> MuxOption;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  FERROX_FIELDS(Hysteria2Server, FERROX_FIELD(Enable, R"(json:"enable")"), FERROX_FIELD(Listen, R"(json:"listen")"),
                FERROX_FIELD(Users, R"(json:"users,omitempty")"), FERROX_FIELD(Obfs, R"(json:"obfs,omitempty")"),
                FERROX_FIELD(ObfsPassword, R"(json:"obfs-password,omitempty")"),
                FERROX_FIELD(Certificate, R"(json:"certificate")"), FERROX_FIELD(PrivateKey, R"(json:"private-key")"),
                FERROX_FIELD(ClientAuthType, R"(json:"client-auth-type,omitempty")"),
                FERROX_FIELD(ClientAuthCert, R"(json:"client-auth-cert,omitempty")"),
                FERROX_FIELD(EchKey, R"(json:"ech-key,omitempty")"),
                FERROX_FIELD(MaxIdleTime, R"(json:"max-idle-time,omitempty")"),
                FERROX_FIELD(ALPN, R"(json:"alpn,omitempty")"), FERROX_FIELD(Up, R"(json:"up,omitempty")"),
                FERROX_FIELD(Down, R"(json:"down,omitempty")"),
                FERROX_FIELD(IgnoreClientBandwidth, R"(json:"ignore-client-bandwidth,omitempty")"),
                FERROX_FIELD(Masquerade, R"(json:"masquerade,omitempty")"), FERROX_FIELD(CWND, R"(json:"cwnd,omitempty")"),
                FERROX_FIELD(UdpMTU, R"(json:"udp-mtu,omitempty")"),
                FERROX_FIELD(MuxOption, R"(json:"mux-option,omitempty")"),
                FERROX_FIELD(InitialStreamReceiveWindow, R"(json:"initial-stream-receive-window,omitempty")"),
                FERROX_FIELD(MaxStreamReceiveWindow, R"(json:"max-stream-receive-window,omitempty")"),
                FERROX_FIELD(InitialConnectionReceiveWindow, R"(json:"initial-connection-receive-window,omitempty")"),
                FERROX_FIELD(MaxConnectionReceiveWindow, R"(json:"max-connection-receive-window,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
