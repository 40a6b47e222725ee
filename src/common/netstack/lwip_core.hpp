// What the lwIP-based stack's translation units share: lwIP itself (one instance per process, on
// one strand, timers on the clock seam), the conversions to and from its types, and the TCP and
// UDP endpoints. lwIP's headers clash with the system's network headers and declare functions
// without C linkage guards in the packaged options file, so only the lwip_*.cpp files include this,
// each outside the unity batches.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/net/conn.hpp"
#include "common/net/deadline/pipe_deadline.hpp"
#include "common/net/netip.hpp"
#include "common/netstack/stack.hpp"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4_frag.h>
#include <lwip/ip6_frag.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

namespace ferrox::common::netstack::lwip {

// Initialises lwIP and starts its timers the first time. Strand only.
void EnsureInit();

// Nil when a packet to `to` may leave an interface with these addresses; lwIP would keep one for
// a loopback address or for the interface itself on a queue that nothing drains.
Error CheckDestination(const net::IPAddr& to, const std::optional<net::IPAddr>& v4,
                       const std::optional<net::IPAddr>& v6);

ip_addr_t ToLwip(const net::IPAddr& a);
net::IPAddr FromLwip(const ip_addr_t* a);
Error LwipError(err_t e);

// Repairs a bare acknowledgement lwIP is about to send (see the definition). Strand only.
void KeepAckInWindow(std::span<uint8_t> ip);
// Puts a connection's unsent segments back in sequence order. Strand only.
void SortUnsent(tcp_pcb* pcb);

// An ICMP "fragmentation needed" or ICMPv6 "packet too big" for one of our TCP connections lowers
// that connection's segment size and sends what was lost or is waiting again in pieces that fit.
// True when `ip` was such a message (handled or not: lwIP has no use for it). Strand only.
bool TakePacketTooBig(std::span<const uint8_t> ip);

// The state of one TCP connection shared by its Conn (any thread, under the waiters' lock) and
// lwIP's callbacks (the strand). The pcb itself is touched on the strand only.
struct TcpCore : std::enable_shared_from_this<TcpCore> {
  explicit TcpCore(const Executor& ex) : read_dl(ex), write_dl(ex) {}

  // Strand only.
  tcp_pcb* pcb = nullptr;
  // Bytes readers took that the window has not been opened by yet. Any thread.
  std::atomic<size_t> recved{0};

  // Under waiters.Lock().
  net::deadline::Waiters waiters;
  net::deadline::PipeDeadline read_dl, write_dl;
  std::vector<std::byte> rbuf;
  size_t roff = 0;
  std::vector<std::byte> sbuf;
  bool connected = false, eof = false, closed = false, shut_wr = false, shut_sent = false;
  u16_t mss_cap = TCP_MSS;  // the device's MTU less the IP and TCP headers
  Error err;
  net::AddrPort local, remote;

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t);
  static err_t OnSent(void* arg, tcp_pcb*, u16_t);
  static void OnErr(void* arg, err_t e);
  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t);

  // Moves what writers left in sbuf into lwIP, as far as its buffer allows. Strand only.
  void Flush();
  // Opens the window by what readers took since the last call. Strand only.
  void Recved();
  // Detaches from lwIP and closes the pcb. Strand only.
  void Drop();
};

// The connection over a core whose dial has been started.
net::ConnPtr NewTcpConn(std::shared_ptr<TcpCore> core);

struct UdpCore {
  explicit UdpCore(const Executor& ex) : read_dl(ex) {}
  udp_pcb* pcb = nullptr;  // strand only
  net::deadline::Waiters waiters;
  net::deadline::PipeDeadline read_dl;
  std::deque<std::pair<std::vector<std::byte>, net::AddrPort>> queue;
  bool closed = false;
  uint16_t port = 0;
  std::optional<net::IPAddr> v4, v6;  // the interface's addresses

  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port);
};

net::PacketConnPtr NewPacketConn(std::shared_ptr<UdpCore> core);

}  // namespace ferrox::common::netstack::lwip
