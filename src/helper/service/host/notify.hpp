// The service manager's readiness notification, without libsystemd.
#pragma once

namespace ferrox::helper::service::host {

// Sends "READY=1" to the datagram socket named by NOTIFY_SOCKET ("/path" or "@abstract").
// Returns true when the variable is unset (nobody asked) or the datagram was sent.
bool NotifyReady();

}  // namespace ferrox::helper::service::host
