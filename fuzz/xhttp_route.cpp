// XHTTP request routing and range texts as a server and a client read them: the input is split at
// its first two newlines into a method, a request path (the rest) and a range text. Routing must
// name a session for every stream it accepts, and a parsed range must be ordered and not negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/xhttp/xhttp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrox::transport::xhttp;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\n');
  if (a == std::string_view::npos) return 0;
  size_t b = in.find('\n', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string_view method = in.substr(0, a), path = in.substr(a + 1, b - a - 1), range = in.substr(b + 1);
  for (std::string_view mode : {"", "packet-up", "stream-up", "stream-one", "other"}) {
    Route r = RouteRequest("/base/", method, path, mode);
    bool needs_session = r.kind == Route::kDownload || r.kind == Route::kStreamUpload || r.kind == Route::kPacket;
    if (needs_session && r.session.empty()) std::abort();
    if (r.kind != Route::kNotFound && !path.starts_with("/base/")) std::abort();
  }
  if (auto parsed = ParseRange(range, "1-2")) {
    if (parsed->min < 0 || parsed->max < parsed->min) std::abort();
    int64_t v = parsed->Draw();
    if (v < parsed->min || v > parsed->max) std::abort();
  }
  return 0;
}
