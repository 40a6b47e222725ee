// The greeting and the version.
#include "constant/version.hpp"
#include "hub/route/handlers.hpp"

namespace ferrox::hub::route {

// Awaits nothing; the co_return makes it a coroutine, as the handler type expects a task.
Task<void> Hello(RouteRequest&, ResponseWriter& w) {
  common::json::Writer j;
  j.BeginObject().Member("hello", "ferrox").EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

// Members appear in the order they are written here: "zuna", then "version".
Task<void> Version(RouteRequest&, ResponseWriter& w) {
  common::json::Writer j;
  j.BeginObject().Member("zuna", true).Member("version", constant::kVersion).EndObject();
  WriteJSONText(w, 200, j.str());
  co_return;
}

}  // namespace ferrox::hub::route
