// The controller's own route handlers (the sub-routers are declared in router.hpp).
#pragma once

#include <string>

#include "hub/route/router.hpp"

namespace ferrox::hub::route {

// GET /: {"hello":"ferrox"}.
Task<void> Hello(RouteRequest& r, ResponseWriter& w);
// GET /version.
Task<void> Version(RouteRequest& r, ResponseWriter& w);
// GET /traffic, /memory, /logs: streams (stream.hpp).
Task<void> Traffic(RouteRequest& r, ResponseWriter& w);
Task<void> Memory(RouteRequest& r, ResponseWriter& w);
Task<void> GetLogs(RouteRequest& r, ResponseWriter& w);
// The debug routes below /debug.
RouterPtr DebugRouter();
// GET /ui/*: the files of `folder`.
HandlerFunc UIFiles(std::string folder);
// POST /configs/geo and /upgrade/geo: refreshes every geo database in use.
Task<void> UpdateGeoDatabases(RouteRequest& r, ResponseWriter& w);
// DNS over HTTPS at the configured path.
Task<void> DohHandler(RouteRequest& r, ResponseWriter& w);

}  // namespace ferrox::hub::route
