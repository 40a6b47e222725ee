// The engine's parts connected in one place. A few slots live in floors below the parts that fill
// them (a rule cannot name the tunnel, a parse cannot name the executor or the engine's routing
// core, the geo updater cannot name the engine's HTTP client), so `core` fills them here at start,
// before it serves the front end, and nowhere else. Everything else is handed over directly.
#pragma once

#include "base/error.hpp"
#include "tunnel/tunnel.hpp"

namespace ferrox::hub {

// Fills every slot with the parts of the engine whose routing core is `t`: the rule-provider
// registry, the outbounds' proxy table, the owner-process lookup, the parse's temporary applier of
// general settings and the geo downloaders.
void InstallEngineWiring(const tunnel::TunnelPtr& t);

// "engine wiring incomplete: " and the names of the slots still empty (or not holding the parts of
// the engine around `t`), or no error. `core` refuses to start on an error, so a forgotten slot
// fails loudly.
Error CheckEngineWiring(const tunnel::TunnelPtr& t);

}  // namespace ferrox::hub
