// h2mux frames from a client (after its preface): the decoder and a server session over them.
// Neither may read out of bounds, trust a length beyond the input, hang, or hold more than the
// windows allow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "mux_session.hpp"
#include "transport/mux/h2mux.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::transport::mux;
  ferrox::fuzz::FuzzSession(data, size, [] { return std::make_unique<H2MuxCodec>(false); });
  return 0;
}
