// The process's one lwIP instance: its strand and timers, and the repairs of lwIP 2.1's TCP that
// run beside it.
#include <boost/asio/post.hpp>
#include <cstring>

#include "base/clock_timer.hpp"
#include "common/netstack/lwip_core.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::common::netstack {

namespace lwip {

namespace {

constexpr Duration kTcpTimer = std::chrono::milliseconds(TCP_TMR_INTERVAL);

struct Global {
  Executor strand = runtime::MakeStrand(runtime::IoExecutor());
  bool initialised = false;
  std::unique_ptr<ClockTimer> timer;
  int ticks = 0;
};

Global& G() {
  static Global* g = new Global;  // lives as long as the process: lwIP's state is static too
  return *g;
}

// lwIP 2.1's retransmission on timeout puts the unacknowledged segments in front of the unsent
// ones without merging them: after a fast retransmit has moved the first lost segment back to the
// unsent queue, that segment ends up behind later ones. The queue's head then never fits the
// one-segment window and the connection stalls for good. Restores the order and sends again.
void RestoreUnsentOrder() {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    bool sorted = true;
    for (tcp_seg* s = pcb->unsent; s && s->next; s = s->next) {
      if (TCP_SEQ_GT(lwip_ntohl(s->tcphdr->seqno), lwip_ntohl(s->next->tcphdr->seqno))) {
        sorted = false;
        break;
      }
    }
    if (sorted) continue;
    SortUnsent(pcb);
    tcp_output(pcb);
  }
}

uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t SumWords(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

void ArmTimers() {
  Global& g = G();
  g.timer->Arm(GetClock().Monotonic() + kTcpTimer, [] {
    Global& g = G();
    tcp_tmr();
    RestoreUnsentOrder();
    if (++g.ticks % 4 == 0) {
      ip_reass_tmr();
      ip6_reass_tmr();
    }
    ArmTimers();
  });
}

}  // namespace

void SortUnsent(tcp_pcb* pcb) {
  tcp_seg* in = pcb->unsent;
  tcp_seg* out = nullptr;
  while (in) {
    tcp_seg* s = in;
    in = in->next;
    tcp_seg** at = &out;
    while (*at && TCP_SEQ_LEQ(lwip_ntohl((*at)->tcphdr->seqno), lwip_ntohl(s->tcphdr->seqno))) at = &(*at)->next;
    s->next = *at;
    *at = s;
  }
  pcb->unsent = out;
}

// After a timeout lwIP sends the lost segments again but keeps its next sequence number at the
// highest byte it ever sent, and a bare acknowledgement carries that number. A peer whose window
// has shrunk (to zero, say) finds it beyond the window and drops the segment unread, so it never
// learns what we received: both sides then wait on each other. As other stacks do, such an
// acknowledgement carries the right edge of the peer's window instead.
void KeepAckInWindow(std::span<uint8_t> ip) {
  const int version = ip.empty() ? 0 : ip[0] >> 4;
  size_t hl = 0;
  if (version == 4 && ip.size() >= 20 && ip[9] == IP_PROTO_TCP) {
    hl = size_t(ip[0] & 15) * 4;
  } else if (version == 6 && ip.size() >= 40 && ip[6] == IP_PROTO_TCP) {
    hl = 40;
  } else {
    return;
  }
  if (ip.size() < hl + 20) return;
  uint8_t* t = ip.data() + hl;
  const size_t tcp_len = ip.size() - hl;
  const size_t data_off = size_t(t[12] >> 4) * 4;
  if (data_off < 20 || data_off > tcp_len) return;
  if (tcp_len != data_off || (t[13] & 0x17) != 0x10) return;  // a bare ACK: no data, SYN, FIN or RST
  const uint16_t sport = uint16_t(t[0] << 8 | t[1]), dport = uint16_t(t[2] << 8 | t[3]);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
    if (pcb->local_port != sport || pcb->remote_port != dport) continue;
    const uint32_t edge = pcb->lastack + pcb->snd_wnd;
    const uint32_t seq = Load32(t + 4);
    if (!TCP_SEQ_GT(seq, edge)) return;
    t[4] = uint8_t(edge >> 24);
    t[5] = uint8_t(edge >> 16);
    t[6] = uint8_t(edge >> 8);
    t[7] = uint8_t(edge);
    t[16] = t[17] = 0;
    uint32_t sum = version == 4 ? SumWords(ip.data() + 12, 8, 0) : SumWords(ip.data() + 8, 32, 0);
    sum += IP_PROTO_TCP + uint32_t(tcp_len);
    sum = SumWords(t, tcp_len, sum);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const uint16_t check = uint16_t(~sum);
    t[16] = uint8_t(check >> 8);
    t[17] = uint8_t(check);
    return;
  }
}

void EnsureInit() {
  Global& g = G();
  if (g.initialised) return;
  g.initialised = true;
  lwip_init();
  g.timer = std::make_unique<ClockTimer>(g.strand);
  ArmTimers();
}

ip_addr_t ToLwip(const net::IPAddr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof(out));
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
  }
  return out;
}

net::IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) return net::IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr), 4);
  return net::IPAddr::FromSlice(reinterpret_cast<const uint8_t*>(ip_2_ip6(a)->addr), 16);
}

Error LwipError(err_t e) {
  switch (e) {
    case ERR_RST: return Error::New("connection reset by peer");
    case ERR_ABRT: return Error::New("connection aborted");
    case ERR_CLSD: return Error::Closed();
    case ERR_TIMEOUT: return Error::New("connection timed out");
    case ERR_RTE: return Error::New("no route to host");
    default: return Error::Format("network stack error {}", int(e));
  }
}

}  // namespace lwip

Executor StackStrand() { return lwip::G().strand; }

}  // namespace ferrox::common::netstack
