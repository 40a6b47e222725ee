/*
 * Turns the header values of the authentication exchange into typed values and picks each side's
 * send rate from them, where 0 leaves the choice to BBR.
 */
#include "transport/hysteria/v2/auth.hpp"

#include <charconv>

namespace ferrox::transport::hysteria::v2 {

// Text that is empty, has trailing characters or overflows 64 bits gives 0, and so does "auto".
uint64_t ParseRx(std::string_view text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() ? v : 0;
}

bool ParseUdpFlag(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True";
}

uint64_t ClientSendRate(const AuthResponse& response, uint64_t up) {
  if (response.rx_auto) return 0;
  uint64_t t = response.rx;
  // With `up` 100, an `rx` of 40 gives 40, while 0 (no limit) or 400 gives 100.
  if (t == 0 || t > up) t = up;
  return t;
}

uint64_t ServerSendRate(uint64_t client_rx, uint64_t up, bool ignore_client_bandwidth) {
  if (ignore_client_bandwidth) return 0;
  // Unlike on the client, a peer rate of 0 stays 0 here, and an `up` of 0 means no cap.
  uint64_t t = client_rx;
  if (up > 0 && t > up) t = up;
  return t;
}

}  // namespace ferrox::transport::hysteria::v2
