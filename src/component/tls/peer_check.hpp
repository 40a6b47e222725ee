// The trust decision on a peer's certificate chain, shared by both TLS stacks of this folder: the
// chain and name check against the configured or system roots (the server's certificate) or the
// client CAs (a client's certificate).
#pragma once

#include <span>

#include "component/tls/config.hpp"

namespace ferrox::component::tls {

// Checks `chain` (leaf first, as received) as `client` side of a connection under `config`; the
// configuration's verify_connection hook is the caller's to run.
Error CheckPeerChain(const Config& config, bool client, std::span<const ca::DerBytes> chain);

}  // namespace ferrox::component::tls
