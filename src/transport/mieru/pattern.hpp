// The traffic pattern of a mieru peer: the standard-base64 text of a small protobuf message that
// shapes what this side sends (padding limits, nonce shaping, fragmentation, low entropy). It is
// local to each side: nothing is negotiated and a receiver never needs the sender's pattern.
// Every scalar is optional on the wire, and "set to zero" differs from "absent".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ferrox::transport::mieru {

enum NonceType : uint8_t {
  kNonceRandom = 0,
  kNoncePrintable = 1,        // the first bytes become printable ASCII
  kNoncePrintableSubset = 2,  // the first bytes become characters of a 64-character table
  kNonceFixed = 3,            // one of the custom strings is copied over the start
};

struct TrafficPattern {
  struct TCPFragment {
    std::optional<bool> enable;
    std::optional<int32_t> max_sleep_ms;
  };
  struct NoncePattern {
    std::optional<int32_t> type;
    std::optional<bool> apply_to_all_udp;
    std::optional<int32_t> min_len;
    std::optional<int32_t> max_len;
    std::vector<std::string> custom_hex;
  };
  struct Padding {
    std::optional<int32_t> max_middle;
    std::optional<int32_t> max_end;
  };
  struct LowEntropy {
    std::optional<int32_t> mode;
    std::optional<int32_t> rotation;
  };

  std::optional<int32_t> seed;
  std::optional<bool> unlock_all;
  std::optional<TCPFragment> tcp_fragment;
  std::optional<NoncePattern> nonce;
  std::optional<Padding> padding;
  std::optional<LowEntropy> low_entropy;
};

// Decodes and checks an option text. Failures: "failed to decode traffic pattern %q: %w" (not
// padded standard base64, or not a protobuf encoding) and "invalid traffic pattern %q: %w" (a
// present field outside its range).
Result<TrafficPattern> ParseTrafficPattern(std::string_view text);

}  // namespace ferrox::transport::mieru
