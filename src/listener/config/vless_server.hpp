// The settings record of the VLESS protocol server decoded from a named `vless` entry. Its JSON
// text (String, every field under its own name) is what the server reports.
#pragma once

#include <string>
#include <vector>

#include "common/json/writer.hpp"
#include "common/structure/fields.hpp"
#include "listener/config/parts.hpp"

namespace ferrox::listener::config {

// The tag marks username and flow with omitempty, but not uuid.
struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  FERROX_FIELDS(VlessUser, FERROX_FIELD(Username, R"(inbound:"username,omitempty")"),
                FERROX_FIELD(UUID, R"(inbound:"uuid")"), FERROX_FIELD(Flow, R"(inbound:"flow,omitempty")"))
};

// Enabled looks at Path, Host and Mode alone. An entry that sets nothing but NoSSEHeader or one of
// the two Sc values therefore leaves the transport disabled.
struct XHTTPConfig {
  std::string Path;
  std::string Host;
  std::string Mode;
  bool NoSSEHeader = false;
  // Held as text, like ScMaxEachPostBytes; nothing here checks that it is a number or a range.
  std::string ScStreamUpServerSecs;
  std::string ScMaxEachPostBytes;
  FERROX_FIELDS(XHTTPConfig, FERROX_FIELD(Path, R"(inbound:"path,omitempty")"),
                FERROX_FIELD(Host, R"(inbound:"host,omitempty")"), FERROX_FIELD(Mode, R"(inbound:"mode,omitempty")"),
                FERROX_FIELD(NoSSEHeader, R"(inbound:"no-sse-header,omitempty")"),
                FERROX_FIELD(ScStreamUpServerSecs, R"(inbound:"sc-stream-up-server-secs,omitempty")"),
                FERROX_FIELD(ScMaxEachPostBytes, R"(inbound:"sc-max-each-post-bytes,omitempty")"))
  bool Enabled() const { return !Path.empty() || !Host.empty() || !Mode.empty(); }
};

// Enable and Listen are tagged "-", so they are not read from the entry's keys and must be filled
// in by the code that builds the record.
struct VlessServer {
  bool Enable = false;
  std::string Listen;  // addresses joined by ","
  std::vector<VlessUser> Users;
  std::string Decryption;
  // The member has the same name as its type, so the type must be qualified with `config::`;
  // unqualified, the name would change its meaning inside the class.
  config::XHTTPConfig XHTTPConfig;
  // Embedded with an empty tag: its keys stand beside `users` in the entry and not under a key of
  // their own.
  StreamServerKeys Stream;
  FERROX_FIELDS(VlessServer, FERROX_FIELD(Enable, R"(inbound:"-")"), FERROX_FIELD(Listen, R"(inbound:"-")"),
                FERROX_FIELD(Users, R"(inbound:"users")"), FERROX_FIELD(Decryption, R"(inbound:"decryption,omitempty")"),
                FERROX_FIELD(XHTTPConfig, R"(inbound:"xhttp-config,omitempty")"), FERROX_EMBED(Stream, ""))

  std::string String() const {
    common::json::Writer w;
    common::structure::WriteJSON(w, *this);
    return w.Take();
  }
};

}  // namespace ferrox::listener::config
