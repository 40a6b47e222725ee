// Path MTU for the stack's TCP. lwIP sizes segments once, by the interface's MTU, and ignores ICMP
// "packet too big": a tunnel that carries less than that MTU then drops the same full-sized segment
// on every retransmission and the connection stalls. The tunnel answers such a packet with the
// ICMP reply, and this lowers the connection's segment size to fit and cuts what is waiting and
// what was lost into pieces of that size.
#include <algorithm>
#include <cstring>

#include "common/netstack/icmp.hpp"
#include "common/netstack/lwip_core.hpp"

namespace ferrox::common::netstack::lwip {

namespace {

// The smallest MTU a report may lower a connection to. Also below the IPv6 minimum: the tunnel is
// the connection's only link and cannot carry more than it says.
constexpr size_t kMinMtu = 576;

bool SameAddr(const ip_addr_t& a, std::span<const uint8_t> b) {
  if (b.size() == 4) return IP_IS_V4_VAL(a) && std::memcmp(&ip_2_ip4(&a)->addr, b.data(), 4) == 0;
  return IP_IS_V6_VAL(a) && std::memcmp(ip_2_ip6(&a)->addr, b.data(), 16) == 0;
}

tcp_pcb* FindPcb(const TooBig& r) {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->local_port != r.sport || pcb->remote_port != r.dport) continue;
    if (!SameAddr(pcb->local_ip, r.src) || !SameAddr(pcb->remote_ip, r.dst)) continue;
    // Only a segment we may have sent and that is not yet acknowledged: a forged report must at
    // least guess the window.
    if (!TCP_SEQ_BETWEEN(r.seq, pcb->lastack, pcb->snd_nxt)) return nullptr;
    return pcb;
  }
  return nullptr;
}

// Cuts every unsent segment longer than the segment size into pieces. lwIP splits only the head
// of the queue, so each segment is made the head for its turn.
void SplitUnsent(tcp_pcb* pcb) {
  tcp_seg* const head = pcb->unsent;
  for (tcp_seg* seg = head; seg; seg = seg->next) {
    const u16_t room = u16_t(pcb->mss - (LWIP_TCP_OPT_LENGTH(seg->flags)));
    while (seg->len > room) {
      const bool fin = TCPH_FLAGS(seg->tcphdr) & TCP_FIN;
      pcb->unsent = seg;
      const err_t e = tcp_split_unsent_seg(pcb, room);
      pcb->unsent = head;
      if (e != ERR_OK || !seg->next) return;  // out of memory: what is left goes as it is
      // The rest carries the FIN, the piece in front must not.
      if (fin) {
        TCPH_UNSET_FLAG(seg->tcphdr, TCP_FIN);
        TCPH_SET_FLAG(seg->next->tcphdr, TCP_FIN);
      }
      seg = seg->next;
    }
  }
}

void Shrink(tcp_pcb* pcb, size_t mtu, size_t ip_header) {
  const size_t mss = std::max(mtu, kMinMtu) - ip_header - TCP_HLEN;
  if (mss >= pcb->mss) return;
  pcb->mss = u16_t(mss);
  // What is in flight was sent at the old size and is lost: it goes back in front of the unsent
  // segments (as after a timeout), and all of it is cut to the new size.
  if (tcp_rexmit_rto_prepare(pcb) == ERR_OK) {
    SortUnsent(pcb);
    pcb->rtime = 0;
  }
  SplitUnsent(pcb);
  // The last segment's buffer may have room left for the old size, which a later write would
  // fill past the new one.
  pcb->unsent_oversize = 0;
  tcp_output(pcb);
}

}  // namespace

bool TakePacketTooBig(std::span<const uint8_t> ip) {
  const auto report = ReadPacketTooBig(ip);
  if (!report) return false;
  if (report->proto != IP_PROTO_TCP) return true;
  if (tcp_pcb* pcb = FindPcb(*report)) Shrink(pcb, report->mtu, report->src.size() == 4 ? IP_HLEN : IP6_HLEN);
  return true;
}

}  // namespace ferrox::common::netstack::lwip
