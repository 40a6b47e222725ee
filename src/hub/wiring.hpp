// The program's start-up wiring: the builders the configuration parse calls for groups, providers
// and listeners, and the subsystems the executor steers (listeners, DNS, users, selections).
#pragma once

namespace ferrox::hub {

void InstallEngineWiring();

}  // namespace ferrox::hub
