/*
 * Gathers IP fragments by datagram and rebuilds the packet once no gap is left. Offer tells
 * fragments from whole packets and brings both IP versions to the same terms: a key, the headers
 * to keep, the data and its byte offset. Add files the data in pending_ under that key, and once
 * it is complete Finish joins headers and data and corrects the length. Sweep has to be called
 * regularly, since nothing else removes incomplete or failed datagrams. held_ is the sum of the
 * data buffer sizes in pending_, so any change to a buffer must adjust it too.
 */
#include "listener/tun/reassembly.hpp"

#include <cstring>

#include "listener/tun/packet.hpp"

namespace ferrox::listener::tun {

namespace {

constexpr size_t kMaxPacket = 65535;
constexpr uint8_t kFragmentHeader = 44;

uint16_t FragLoad16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void FragStore16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// `out` is written only when the verdict is kWhole.
Reassembler::Verdict Reassembler::Offer(std::span<const uint8_t> p, Duration now, std::vector<uint8_t>& out) {
  if (p.empty()) return Verdict::kNotFragment;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return Verdict::kNotFragment;
    const uint16_t frag = FragLoad16(&p[6]);
    // The mask covers the more-fragments bit and the offset but not the don't-fragment bit, so a
    // packet with only the latter set passes as whole.
    if ((frag & 0x3fff) == 0) return Verdict::kNotFragment;
    const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    const size_t len = FragLoad16(&p[2]);
    if (ihl < 20 || len < ihl || len > p.size()) return Verdict::kDropped;
    Key key{4, p[9], p[4], p[5]};
    key.insert(key.end(), &p[12], &p[20]);
    // IPv4 counts the offset in 8-byte units: a field of 0x20b9 means more to come, at 185 * 8 =
    // 1480.
    return Add(std::move(key), p.first(ihl), p.subspan(ihl, len - ihl), size_t(frag & 0x1fff) * 8,
               (frag & 0x2000) != 0, now, out);
  }
  if (p[0] >> 4 != 6 || p.size() < 40) return Verdict::kNotFragment;
  const size_t len = 40 + size_t(FragLoad16(&p[4]));
  if (len > p.size()) return Verdict::kNotFragment;
  // next_at follows the byte that names the header at `off`; it is the one to patch once the
  // fragment header is taken out.
  size_t next_at = 6, off = 40;
  uint8_t next = p[6];
  while (next == 0 || next == 43 || next == 60) {
    if (off + 8 > len) return Verdict::kNotFragment;
    next_at = off;
    next = p[off];
    off += (size_t(p[off + 1]) + 1) * 8;
  }
  if (next != kFragmentHeader) return Verdict::kNotFragment;
  if (off + 8 > len) return Verdict::kDropped;
  const uint16_t frag = FragLoad16(&p[off + 2]);
  Key key{6};
  key.insert(key.end(), &p[off + 4], &p[off + 8]);
  key.insert(key.end(), &p[8], &p[40]);
  // The headers before the fragment header, with the fragment header's next header in its place.
  std::vector<uint8_t> head(p.begin(), p.begin() + static_cast<ptrdiff_t>(off));
  head[next_at] = p[off];
  // The IPv6 offset sits above three low bits, so masking already gives bytes: 0x05a9 is offset
  // 1448 with more to come.
  return Add(std::move(key), head, p.subspan(off + 8, len - off - 8), frag & 0xfff8, (frag & 1) != 0, now, out);
}

Reassembler::Verdict Reassembler::Add(Key key, std::span<const uint8_t> head, std::span<const uint8_t> data,
                                      size_t offset, bool more, Duration now, std::vector<uint8_t>& out) {
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    if (held_ + data.size() > kFragmentBudget) return Verdict::kDropped;
    it = pending_.emplace(std::move(key), Datagram{}).first;
    // Set by the first fragment to arrive and not extended by later ones.
    it->second.deadline = now + kFragmentWait;
  }
  Datagram& d = it->second;
  if (d.failed) return Verdict::kDropped;
  const size_t end = offset + data.size();
  // Every fragment but the last carries a multiple of 8 bytes.
  bool bad = end + head.size() > kMaxPacket || (more && data.size() % 8 != 0) || (!more && (d.data.size() > end || (d.last && end != d.total))) ||
             (d.last && end > d.total) || held_ + data.size() > kFragmentBudget;
  // The parts are disjoint and sorted, so only the neighbours on either side can overlap the new
  // range. A repeated fragment counts as an overlap too.
  auto next = d.parts.lower_bound(offset);
  if (next != d.parts.end() && next->first < end) bad = true;
  if (next != d.parts.begin() && std::prev(next)->second > offset) bad = true;
  if (bad) {
    // The datagram stays known, empty, until its time is up, so later fragments find it failed.
    held_ -= d.data.size();
    d = Datagram{.failed = true, .deadline = d.deadline};
    return Verdict::kDropped;
  }
  if (offset == 0) d.head.assign(head.begin(), head.end());
  if (!more) {
    d.last = true;
    d.total = end;
  }
  // Fragments may come in any order; the buffer grows to the furthest end seen, and gaps are
  // filled later.
  if (d.data.size() < end) {
    held_ += end - d.data.size();
    d.data.resize(end);
  }
  std::memcpy(d.data.data() + offset, data.data(), data.size());
  d.parts.emplace(offset, end);
  size_t covered = 0;
  // As parts never overlap, their lengths add up to the total only when no gap is left: 1480 +
  // 1480 + 40 = 3000.
  for (auto [from, to] : d.parts) covered += to - from;
  if (!d.last || d.head.empty() || covered != d.total) return Verdict::kHeld;
  Finish(d, out);
  // Finish copies the data and moves only the headers, so the size is still the one counted in
  // held_.
  held_ -= d.data.size();
  pending_.erase(it);
  return Verdict::kWhole;
}

void Reassembler::Finish(Datagram& d, std::vector<uint8_t>& out) const {
  out = std::move(d.head);
  out.insert(out.end(), d.data.begin(), d.data.begin() + static_cast<ptrdiff_t>(d.total));
  if (out[0] >> 4 == 4) {
    FragStore16(&out[2], static_cast<uint16_t>(out.size()));
    FragStore16(&out[6], 0);
    // The checksum field must be zero while the header is summed again.
    FragStore16(&out[10], 0);
    const size_t ihl = static_cast<size_t>(out[0] & 0x0f) * 4;
    FragStore16(&out[10], static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({out.data(), ihl}))));
  } else {
    // The IPv6 length field leaves out the fixed 40-byte header but includes extension headers.
    FragStore16(&out[4], static_cast<uint16_t>(out.size() - 40));
  }
}

void Reassembler::Sweep(Duration now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    held_ -= it->second.data.size();
    it = pending_.erase(it);
  }
}

}  // namespace ferrox::listener::tun
