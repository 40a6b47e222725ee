// ECH on the server side: the keys named by an inbound's "ech-key" setting, inline or in a file
// that is watched and reloaded. The file holds one PEM block of type "ECH KEYS".
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "component/tls/config.hpp"

namespace ferrox::component::ech {

// The entries of an "ECH KEYS" block: back to back, each a 2-byte-length-prefixed private key and
// a 2-byte-length-prefixed ECHConfig. None are sent as retry configurations.
Result<tls::EchServerKeys> UnmarshalECHKeys(std::span<const uint8_t> data);

// The keys of PEM text: exactly one "ECH KEYS" block with nothing after it.
Result<tls::EchServerKeys> ParseECHKeysPEM(std::string_view text);

// Installs the keys of `key` (PEM text, or the path of a file holding it) into `config`. A file is
// watched: a change that parses replaces the keys for later handshakes, one that does not keeps
// the keys in use. The watcher lives as long as the installed callback. An empty `key` does
// nothing.
Error LoadECHKey(std::string_view key, tls::Config& config);

}  // namespace ferrox::component::ech
