/*
 * Sets SIGPIPE to SIG_IGN through sigaction, replacing whatever disposition stood before.
 */
#include "platform/signals.hpp"

#include <csignal>

namespace ferrox::platform {

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace ferrox::platform
