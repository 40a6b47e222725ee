// The settings record of the Hysteria2 server as the named `hysteria2` entries build it. Its JSON
// text (String, every field under its own name) is what the registry compares.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"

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
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  FERROX_FIELDS(Hysteria2Server, FERROX_FIELD(Enable, ""), FERROX_FIELD(Listen, ""), FERROX_FIELD(Users, ""),
                FERROX_FIELD(Obfs, ""), FERROX_FIELD(ObfsPassword, ""), FERROX_FIELD(Certificate, ""),
                FERROX_FIELD(PrivateKey, ""), FERROX_FIELD(ClientAuthType, ""), FERROX_FIELD(ClientAuthCert, ""),
                FERROX_FIELD(EchKey, ""), FERROX_FIELD(MaxIdleTime, ""), FERROX_FIELD(ALPN, ""), FERROX_FIELD(Up, ""),
                FERROX_FIELD(Down, ""), FERROX_FIELD(IgnoreClientBandwidth, ""), FERROX_FIELD(Masquerade, ""),
                FERROX_FIELD(CWND, ""), FERROX_FIELD(UdpMTU, ""), FERROX_FIELD(InitialStreamReceiveWindow, ""),
                FERROX_FIELD(MaxStreamReceiveWindow, ""), FERROX_FIELD(InitialConnectionReceiveWindow, ""),
                FERROX_FIELD(MaxConnectionReceiveWindow, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
