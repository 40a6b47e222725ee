/*
 * Builds and reads the ICMP messages that report a packet as too large, working on raw bytes in
 * network order. PacketTooBig and ReadPacketTooBig take the IP version from the first nibble and
 * pass the packet to a builder or a parser for that version. The parsers end in ReadQuote, which
 * names the flow the message is about. Both directions share the two checksum steps, and no state
 * is kept between calls.
 */
#include "common/netstack/icmp.hpp"

#include <algorithm>
#include <cstring>

namespace ferrox::common::netstack {

namespace {

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoIcmp6 = 58;
constexpr size_t kIPv6MinMtu = 1280;

// Only the low 16 bits are written, high byte first, so Put32 can pass its whole value for the
// second half: 1400 becomes 05 78.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

std::vector<uint8_t> TooBig4(std::span<const uint8_t> in, size_t mtu) {
  // The low nibble counts 4-byte words: 0x45 gives 20 bytes, 0x4F gives 60.
  const size_t hl = size_t(in[0] & 15) * 4;
  if (hl < 20 || in.size() < hl) return {};
  // Only the first fragment quotes a transport header, and no ICMP error draws another.
  if (in[9] == kProtoIcmp) {
    if (in.size() < hl + 1) return {};
    const uint8_t type = in[hl];
    // Only echo replies (0) and echo requests (8) are answered among ICMP packets.
    if (type != 0 && type != 8) return {};
  }
  // With a 20-byte header this quotes 28 bytes, for a reply of 56.
  const size_t quoted = std::min(in.size(), hl + 8);
  std::vector<uint8_t> out(20 + 8 + quoted, 0);
  uint8_t* ip = out.data();
  ip[0] = 0x45;
  Put16(ip + 2, uint32_t(out.size()));
  ip[8] = 64;
  ip[9] = kProtoIcmp;
  std::memcpy(ip + 12, in.data() + 16, 4);
  std::memcpy(ip + 16, in.data() + 12, 4);
  // The sum covers the addresses and counts its own field as zero, so it comes after the copies.
  Put16(ip + 10, ChecksumFinish(ChecksumAdd({ip, 20})));
  uint8_t* icmp = ip + 20;
  icmp[0] = 3;  // destination unreachable
  icmp[1] = 4;  // fragmentation needed
  Put16(icmp + 6, uint32_t(std::min<size_t>(mtu, 0xffff)));
  std::memcpy(icmp + 8, in.data(), quoted);
  Put16(icmp + 2, ChecksumFinish(ChecksumAdd({icmp, 8 + quoted})));
  return out;
}

std::vector<uint8_t> TooBig6(std::span<const uint8_t> in, size_t mtu) {
  if (in.size() < 40) return {};
  // Without extension headers the next header tells an ICMPv6 error (types below 128) apart.
  if (in[6] == kProtoIcmp6 && (in.size() < 41 || in[40] < 128)) return {};
  // At most 1280 - 48 = 1232 bytes.
  const size_t quoted = std::min(in.size(), kIPv6MinMtu - 48);
  std::vector<uint8_t> out(48 + quoted, 0);
  uint8_t* ip = out.data();
  ip[0] = 0x60;
  const uint32_t icmp_len = uint32_t(8 + quoted);
  Put16(ip + 4, icmp_len);
  ip[6] = kProtoIcmp6;
  ip[7] = 64;
  std::memcpy(ip + 8, in.data() + 24, 16);
  std::memcpy(ip + 24, in.data() + 8, 16);
  uint8_t* icmp = ip + 40;
  icmp[0] = 2;  // packet too big
  Put32(icmp + 4, uint32_t(mtu));
  std::memcpy(icmp + 8, in.data(), quoted);
  // ICMPv6 also sums a pseudo-header: both addresses, adjacent here, then the length and the
  // protocol number.
  uint32_t sum = ChecksumAdd({ip + 8, 32});
  sum += icmp_len + kProtoIcmp6;
  Put16(icmp + 2, ChecksumFinish(ChecksumAdd({icmp, icmp_len}, sum)));
  return out;
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }

// The flow of the quoted packet: its header of `version` and the ports (and TCP sequence number)
// in the 8 bytes after it.
std::optional<TooBig> ReadQuote(std::span<const uint8_t> q, int version, size_t mtu) {
  TooBig out;
  out.mtu = mtu;
  size_t hl = 0;
  if (version == 4) {
    if (q.size() < 20 || (q[0] >> 4) != 4) return std::nullopt;
    hl = size_t(q[0] & 15) * 4;
    out.proto = q[9];
    // The addresses are views into the caller's packet and last no longer than its bytes.
    out.src = q.subspan(12, 4);
    out.dst = q.subspan(16, 4);
  } else {
    if (q.size() < 40 || (q[0] >> 4) != 6) return std::nullopt;
    hl = 40;
    out.proto = q[6];
    out.src = q.subspan(8, 16);
    out.dst = q.subspan(24, 16);
  }
  if (hl < 20 || q.size() < hl + 8) return std::nullopt;
  out.sport = Get16(&q[hl]);
  out.dport = Get16(&q[hl + 2]);
  out.seq = Get32(&q[hl + 4]);
  return out;
}

std::optional<TooBig> ReadTooBig4(std::span<const uint8_t> ip) {
  const size_t hl = size_t(ip[0] & 15) * 4;
  if (hl < 20 || ip.size() < hl + 8 || ip[9] != kProtoIcmp) return std::nullopt;
  // The mask keeps the more-fragments bit and the offset but lets "don't fragment" (0x4000)
  // through.
  if ((Get16(&ip[6]) & 0x3fff) != 0) return std::nullopt;  // a fragment
  const size_t total = Get16(&ip[2]);
  if (total < hl + 8 || total > ip.size()) return std::nullopt;
  // Cutting at the header's total length keeps trailing bytes out of the checksum.
  const auto icmp = ip.subspan(hl, total - hl);
  if (icmp[0] != 3 || icmp[1] != 4 || ChecksumFinish(ChecksumAdd(icmp)) != 0) return std::nullopt;
  return ReadQuote(icmp.subspan(8), 4, Get16(&icmp[6]));
}

std::optional<TooBig> ReadTooBig6(std::span<const uint8_t> ip) {
  // Extension headers in front of an ICMPv6 message are not looked through.
  if (ip.size() < 48 || ip[6] != kProtoIcmp6) return std::nullopt;
  const size_t len = Get16(&ip[4]);
  if (len < 8 || 40 + len > ip.size()) return std::nullopt;
  const auto icmp = ip.subspan(40, len);
  const uint32_t pseudo = ChecksumAdd(ip.subspan(8, 32)) + uint32_t(len) + kProtoIcmp6;
  if (icmp[0] != 2 || icmp[1] != 0 || ChecksumFinish(ChecksumAdd(icmp, pseudo)) != 0) return std::nullopt;
  return ReadQuote(icmp.subspan(8), 6, Get32(&icmp[4]));
}

}  // namespace

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  // An odd last byte counts as the high half of a word, so only the last piece of a sum taken in
  // parts may have odd length.
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  return sum;
}

// Data that includes its own correct checksum folds to 0xffff and yields 0, which the parsers test
// for.
uint16_t ChecksumFinish(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

std::vector<uint8_t> PacketTooBig(std::span<const uint8_t> packet, size_t mtu) {
  if (packet.empty()) return {};
  switch (packet[0] >> 4) {
    // TooBig4 reads header fields before it checks any length, so the 20 bytes are assured here.
    case 4: return packet.size() >= 20 ? TooBig4(packet, mtu) : std::vector<uint8_t>{};
    case 6: return TooBig6(packet, mtu);
    default: return {};
  }
}

std::optional<TooBig> ReadPacketTooBig(std::span<const uint8_t> ip) {
  if (ip.empty()) return std::nullopt;
  switch (ip[0] >> 4) {
    case 4: return ip.size() >= 20 ? ReadTooBig4(ip) : std::nullopt;
    case 6: return ReadTooBig6(ip);
    default: return std::nullopt;
  }
}

}  // namespace ferrox::common::netstack
