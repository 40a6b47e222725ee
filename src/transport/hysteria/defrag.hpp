// Reassembly of fragmented UDP packets, the same in both protocol versions: one packet is
// collected at a time; a fragment of another packet discards what was collected, so a lost
// fragment loses its whole packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ferrox::transport::hysteria {

struct Fragment {
  uint16_t packet_id = 0;
  uint8_t frag_id = 0;
  uint8_t frag_count = 1;
  std::span<const std::byte> data;
};

class Defragger {
 public:
  // The whole packet once `f` completes one (fragment order, not arrival order); a fragment
  // count of 0 or 1 is a whole packet by itself.
  std::optional<std::vector<std::byte>> Feed(const Fragment& f);

 private:
  uint16_t packet_id_ = 0;
  std::vector<std::optional<std::vector<std::byte>>> slots_;
  size_t filled_ = 0;
};

// `data` cut into pieces of at most `room` bytes (`room` > 0); empty when that takes more than the
// 255 fragments a count byte can say.
std::vector<std::span<const std::byte>> SplitFragments(std::span<const std::byte> data, size_t room);
// The ID of a fragmented packet: 1 to 65535 (0 marks a whole one).
uint16_t NewPacketId();

}  // namespace ferrox::transport::hysteria
