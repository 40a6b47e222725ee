/*
 * Runs every shutdown step in turn, even when one answers false.
 */
#include "component/http/transport.hpp"

namespace ferrox::component::http {

void CloseTransport(Transport& transport) {
  transport.CloseIdleConnections();
  transport.ForceClosePool();
  transport.Close();
}

}  // namespace ferrox::component::http
