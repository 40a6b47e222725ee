// The helper as a service: started by the service manager, ready once it serves, ended by a stop.
#pragma once

namespace ferrox::helper::service::host {

// The program entry. Refuses to run unless the service manager started it: one "Error: " line on
// standard error and status 1. Otherwise it serves until a stop, which ends the process at once
// with status 0, leaving a running engine alone. Linux (service_host.cpp): started by systemd
// (INVOCATION_ID set), stopped by SIGTERM or SIGINT. Windows (service_host_windows.cpp): the
// service control dispatcher, RUNNING once serving begins, and on the STOP control a STOPPED report
// before the process ends.
int helperMain();

}  // namespace ferrox::helper::service::host
