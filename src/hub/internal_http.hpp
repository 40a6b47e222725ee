// The engine's own downloads (geo databases, the dashboard archive): HTTP GETs whose connections
// enter the tunnel as engine-internal requests, so they follow the rules like any other traffic.
#pragma once

#include "component/geodata/geodata.hpp"

namespace ferrox::hub {

// A download function over the inner hand-off; the body is returned whatever the status.
component::geodata::DownloadFunc InternalDownloader();

}  // namespace ferrox::hub
