// Our DNS server in front of one upstream, for scripts/bench/dns: answers come from the resolver's
// cache once each name has been asked once.
// Usage: bench_dns_server LISTEN_HOST:PORT UPSTREAM_HOST:PORT
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dns/middleware.hpp"
#include "dns/resolver.hpp"
#include "dns/server.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN_HOST:PORT UPSTREAM_HOST:PORT\n", argv[0]);
    return 2;
  }
  ferrox::dns::Config cfg;
  ferrox::dns::NameServer up;
  up.Addr = argv[2];
  cfg.Main = {up};
  cfg.IPv6 = true;
  auto resolvers = ferrox::dns::NewResolver(cfg);
  auto service = std::make_shared<ferrox::dns::Service>(ferrox::dns::newHandler(resolvers, nullptr));
  ferrox::dns::ReCreateServer(argv[1], service);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
