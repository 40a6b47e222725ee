/*
 * Rebuilds one fragmented packet at a time from slots indexed by fragment number, and cuts
 * outgoing data into pieces that view the caller's buffer rather than copy it.
 */
#include "transport/hysteria/defrag.hpp"

#include "common/utils/fastrand.hpp"

namespace ferrox::transport::hysteria {

std::optional<std::vector<std::byte>> Defragger::Feed(const Fragment& f) {
  if (f.frag_count <= 1) return std::vector<std::byte>(f.data.begin(), f.data.end());
  if (f.frag_id >= f.frag_count) return std::nullopt;
  if (slots_.empty() || f.packet_id != packet_id_ || f.frag_count != slots_.size()) {
    packet_id_ = f.packet_id;
    slots_.assign(f.frag_count, std::nullopt);
    filled_ = 0;
  }
  auto& slot = slots_[f.frag_id];
  // A duplicate must not raise filled_, or the join below would dereference a slot that is still
  // empty.
  if (slot) return std::nullopt;
  slot.emplace(f.data.begin(), f.data.end());
  if (++filled_ < slots_.size()) return std::nullopt;
  std::vector<std::byte> whole;
  for (auto& s : slots_) whole.insert(whole.end(), s->begin(), s->end());
  slots_.clear();
  filled_ = 0;
  return whole;
}

std::vector<std::span<const std::byte>> SplitFragments(std::span<const std::byte> data, size_t room) {
  std::vector<std::span<const std::byte>> pieces;
  // The division rounds up: 2500 bytes with a room of 1000 give 3499 / 1000 = 3 pieces.
  if ((data.size() + room - 1) / room > 255) return pieces;
  for (size_t off = 0; off < data.size(); off += room) pieces.push_back(data.subspan(off, std::min(room, data.size() - off)));
  return pieces;
}

uint16_t NewPacketId() { return static_cast<uint16_t>(1 + common::utils::FastRand64() % 65535); }

}  // namespace ferrox::transport::hysteria
