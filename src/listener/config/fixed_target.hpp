// One entry of the `tunnels` list: a local address whose every TCP connection or UDP datagram goes
// to one fixed target, through a named proxy or by the rules.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "common/structure/fields.hpp"
#include "common/yaml/value.hpp"

namespace ferrox::listener::config {

struct Tunnel {
  std::vector<std::string> Network;  // each "tcp" or "udp"
  std::string Address;               // host and port to listen on
  std::string Target;                // host and port every connection is sent to
  std::string Proxy;                 // proxy or group; empty: the rules decide

  // The short text form "tcp/udp,127.0.0.1:5353,1.1.1.1:53[,proxy]" (checked) or the map form
  // (taken as it comes).
  Status UnmarshalYAML(const common::yaml::Value& value);

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
  FERROX_FIELDS(Tunnel, FERROX_FIELD(Network, R"(yaml:"network")"), FERROX_FIELD(Address, R"(yaml:"address")"),
                FERROX_FIELD(Target, R"(yaml:"target")"), FERROX_FIELD(Proxy, R"(yaml:"proxy,omitempty")"))
};

}  // namespace ferrox::listener::config
