// The engine's parts connected in one place. A few slots live in floors below the parts that fill
// them (a rule cannot name the tunnel, a parse cannot name the executor, the geo updater cannot
// name the engine's HTTP client), so `core` fills them here at start, before it serves the front
// end, and nowhere else. Everything else is called directly.
#pragma once

#include "base/error.hpp"

namespace ferrox::hub {

// Fills every slot: the rule-provider registry, the owner-process lookup, the parse's temporary
// applier of general settings and the geo downloaders.
void InstallEngineWiring();

// "engine wiring incomplete: " and the names of the slots still empty (or not holding the engine's
// own part), or no error. `core` refuses to start on an error, so a forgotten slot fails loudly.
Error CheckEngineWiring();

}  // namespace ferrox::hub
