// TLS sniffer: any input gives a server name or an error without reading outside it; a request
// for more data names a length beyond the input, and a name lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "component/sniffer/sniff.hpp"

using namespace ferrox::component::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto host = SniffTLS({data, size});
  if (host) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    if (host->empty() ? false : all.find(*host) == std::string_view::npos) std::abort();
  } else if (const auto* need = host.error().Payload<NeedAtLeastData>()) {
    if (need->length <= size) std::abort();
  }
  (void)ReadClientHello({data, size});
  return 0;
}
