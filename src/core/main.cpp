// The engine's entry point.
#include <cstdio>

#include "dns/system.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  // Writes to a peer that went away must fail with an error, not kill the engine.
  ferrox::platform::IgnoreSigpipe();
  // The last resort of every lookup, before any configuration is applied.
  ferrox::dns::InitSystemResolver();
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  std::fputs("the engine's control channel is not built yet\n", stderr);
  return 1;
}
