/*
 * Shuts a transport down in three steps: idle connections, pool, then itself.
 */
#include "common/httputils/transport.hpp"

namespace ferrox::common::httputils {

void CloseTransport(Transport& transport) {
  transport.CloseIdleConnections();
  transport.ForceClosePool();
  transport.Close();
}

}  // namespace ferrox::common::httputils
