// The helper's HTTP interface: 127.0.0.1 port 49890, HTTP/1.1 and cleartext HTTP/2, served by the
// shared HTTP layer.
#pragma once

#include <cstdint>

#include "base/task.hpp"

namespace ferrox::helper::service::http {

inline constexpr uint16_t kHelperPort = 49890;

// Binds the port and serves until the process ends. A port that cannot be bound ends the process
// with a message on standard error.
Task<void> serveRoutes();

}  // namespace ferrox::helper::service::http
