// smux frames from a client, versions 1 and 2 (the first byte picks): the decoder and a server
// session over them. Neither may read out of bounds, trust a length beyond the input, hang, or
// hold more than the windows allow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "mux_session.hpp"
#include "transport/mux/smux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::transport::mux;
  if (size < 1) return 0;
  const uint8_t version = (data[0] & 1) ? 2 : 1;
  ferrox::fuzz::FuzzSession(data + 1, size - 1, [version] { return std::make_unique<SmuxCodec>(SmuxOptions{.version = version}); });
  return 0;
}
