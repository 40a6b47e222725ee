#include "helper/service/host/notify.hpp"

namespace ferrox::helper::service::host {

// The Windows service manager learns of readiness from the RUNNING report instead.
bool NotifyReady() { return true; }

}  // namespace ferrox::helper::service::host
