// The helper as a service: started by the service manager, ready once it serves, ended by a stop.
#pragma once

namespace ferrox::helper::service::host {

// The program entry. Refuses to run unless the service manager started it (INVOCATION_ID set):
// one "Error: " line on standard error and status 1. Otherwise it serves until SIGTERM or SIGINT,
// which end the process at once with status 0, leaving a running engine alone.
int helperMain();

}  // namespace ferrox::helper::service::host
