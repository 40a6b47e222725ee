// The settings record of the Hysteria2 server, decoded from a named `hysteria2` entry. Its JSON
// text (String) is what the server reports.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"
#include "listener/handler/handler.hpp"

namespace ferrox::listener::config {

// Values are kept as the entry gives them: the record checks no ranges and no relation between
// fields. A new setting needs both a member and a line in the field table, or it is neither
// decoded nor reported.
struct Hysteria2Server {
  // Enable and Listen are tagged "-" for decoding, so an entry cannot set them and the code that
  // builds the record must. Their JSON names have no omitempty, so a default record still prints
  // both.
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  // The map is ordered by name, so the order in which the entry lists its users does not affect
  // the order here.
  std::map<std::string, std::string> Users;  // name -> password
  std::string Obfs;
  std::string ObfsPassword;
  // Embedded without a key of its own, so "certificate" and "private-key" stand beside the other
  // keys of the entry. These fields carry no JSON names and are therefore printed as
  // "Certificate", "PrivateKey" and so on, unlike the hyphenated names around them.
  RequiredTlsKeys Tls;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  // Up and Down stay text here, so whoever uses the record has to parse them.
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  int UdpMTU = 0;
  // Optional, so an entry without "mux-option" can be told from one whose options all have their
  // default values.
  std::optional<handler::MuxOption> MuxOption;
  // For the four windows, 0 is also what a missing key leaves behind, and omitempty drops it from
  // the JSON text, so an explicit 0 and an absent key look the same.
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // The entry's keys, written under the same names.
  FERROX_FIELDS(Hysteria2Server, FERROX_FIELD(Enable, R"(inbound:"-" json:"enable")"),
                FERROX_FIELD(Listen, R"(inbound:"-" json:"listen")"),
                FERROX_FIELD(Users, R"(inbound:"users,omitempty" json:"users,omitempty")"),
                FERROX_FIELD(Obfs, R"(inbound:"obfs,omitempty" json:"obfs,omitempty")"),
                FERROX_FIELD(ObfsPassword, R"(inbound:"obfs-password,omitempty" json:"obfs-password,omitempty")"),
                FERROX_EMBED(Tls, ""),
                FERROX_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty" json:"max-idle-time,omitempty")"),
                FERROX_FIELD(ALPN, R"(inbound:"alpn,omitempty" json:"alpn,omitempty")"),
                FERROX_FIELD(Up, R"(inbound:"up,omitempty" json:"up,omitempty")"),
                FERROX_FIELD(Down, R"(inbound:"down,omitempty" json:"down,omitempty")"),
                FERROX_FIELD(IgnoreClientBandwidth,
                             R"(inbound:"ignore-client-bandwidth,omitempty" json:"ignore-client-bandwidth,omitempty")"),
                FERROX_FIELD(Masquerade, R"(inbound:"masquerade,omitempty" json:"masquerade,omitempty")"),
                FERROX_FIELD(CWND, R"(inbound:"cwnd,omitempty" json:"cwnd,omitempty")"),
                FERROX_FIELD(UdpMTU, R"(inbound:"udp-mtu,omitempty" json:"udp-mtu,omitempty")"),
                FERROX_FIELD(MuxOption, R"(inbound:"mux-option,omitempty" json:"mux-option,omitempty")"),
                FERROX_FIELD(InitialStreamReceiveWindow,
                             R"(inbound:"initial-stream-receive-window,omitempty" json:"initial-stream-receive-window,omitempty")"),
                FERROX_FIELD(MaxStreamReceiveWindow,
                             R"(inbound:"max-stream-receive-window,omitempty" json:"max-stream-receive-window,omitempty")"),
                FERROX_FIELD(InitialConnectionReceiveWindow,
                             R"(inbound:"initial-connection-receive-window,omitempty" json:"initial-connection-receive-window,omitempty")"),
                FERROX_FIELD(MaxConnectionReceiveWindow,
                             R"(inbound:"max-connection-receive-window,omitempty" json:"max-connection-receive-window,omitempty")"))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
