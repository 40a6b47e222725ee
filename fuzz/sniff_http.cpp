// HTTP sniffer: any input gives a host or an error without reading outside it; a host is never an
// IP address and never keeps upper-case letters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/net/netip.hpp"
#include "component/sniffer/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto host = ferrox::component::sniffer::SniffHTTP({data, size});
  if (host) {
    for (char c : *host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (ferrox::common::net::IPAddr::TryParse(*host)) std::abort();
  }
  return 0;
}
