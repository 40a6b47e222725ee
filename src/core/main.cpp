// The engine's entry point.
#include <cstdio>

#include "component/http/http.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  // Writes to a peer that went away must fail with an error, not kill the engine.
  ferrox::platform::IgnoreSigpipe();
  // Geo data downloads travel the engine's own HTTP requests, through the tunnel once it exists.
  ferrox::component::http::InstallGeodataDownloader();
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  std::fputs("the engine's control channel is not built yet\n", stderr);
  return 1;
}
