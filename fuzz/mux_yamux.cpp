// yamux frames from a client: the decoder and a server session over them (opens, data, windows,
// half-closes, resets, pings, go-away). Neither may read out of bounds, trust a length beyond the
// input, hang, or hold more than the windows allow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "mux_session.hpp"
#include "transport/mux/yamux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::transport::mux;
  ferrox::fuzz::FuzzSession(data, size, [] { return std::make_unique<YamuxCodec>(); });
  return 0;
}
