// The user-space stack seen from its packet side: the test plays the remote host, reading the
// IP packets the stack sends and writing the answers, so every TCP and UDP step is checked on the
// wire without a tunnel.
#include "common/netstack/stack.hpp"

#include "common/netstack/icmp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "common/runtime/runtime.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/tap_conn.hpp"

namespace ferrox::common::netstack {
namespace {

using net::AddrPort;
using net::IPAddr;

uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) { return uint32_t(Load16(p)) << 16 | Load16(p + 2); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, uint16_t(v >> 16));
  Store16(p + 2, uint16_t(v));
}

uint16_t Checksum(std::span<const uint8_t> d, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < d.size(); i += 2) sum += Load16(d.data() + i);
  if (d.size() % 2) sum += uint32_t(d.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// The pseudo-header's share of a TCP or UDP checksum.
uint32_t PseudoSum(uint8_t proto, std::span<const uint8_t> src, std::span<const uint8_t> dst, size_t len) {
  uint32_t sum = proto + uint32_t(len);
  for (size_t i = 0; i < src.size(); i += 2) sum += Load16(&src[i]) + Load16(&dst[i]);
  return sum;
}

// An IPv4 or IPv6 packet (by the addresses' size) from `src` to `dst` with a TCP (6) or UDP (17)
// segment, checksums filled.
std::vector<uint8_t> Packet(uint8_t proto, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                            std::vector<uint8_t> l4) {
  const bool v6 = src.size() == 16;
  const size_t hl = v6 ? 40 : 20;
  std::vector<uint8_t> p(hl + l4.size());
  if (v6) {
    p[0] = 0x60;
    Store16(&p[4], uint16_t(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::memcpy(&p[8], src.data(), 16);
    std::memcpy(&p[24], dst.data(), 16);
  } else {
    p[0] = 0x45;
    Store16(&p[2], uint16_t(p.size()));
    p[8] = 64;
    p[9] = proto;
    std::memcpy(&p[12], src.data(), 4);
    std::memcpy(&p[16], dst.data(), 4);
    Store16(&p[10], Checksum(std::span(p).first(20)));
  }
  Store16(&l4[proto == 6 ? 16 : 6], Checksum(l4, PseudoSum(proto, src, dst, l4.size())));
  std::memcpy(&p[hl], l4.data(), l4.size());
  return p;
}

std::vector<uint8_t> Tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                         std::string_view data = {}) {
  std::vector<uint8_t> s(20 + data.size());
  Store16(&s[0], sport);
  Store16(&s[2], dport);
  Store32(&s[4], seq);
  Store32(&s[8], ack);
  s[12] = 5 << 4;
  s[13] = flags;
  Store16(&s[14], 65535);
  if (!data.empty()) std::memcpy(s.data() + 20, data.data(), data.size());
  return s;
}

std::vector<uint8_t> Udp(uint16_t sport, uint16_t dport, std::string_view data) {
  std::vector<uint8_t> s(8 + data.size());
  Store16(&s[0], sport);
  Store16(&s[2], dport);
  Store16(&s[4], uint16_t(s.size()));
  std::memcpy(s.data() + 8, data.data(), data.size());
  return s;
}

constexpr uint8_t kFin = 1, kSyn = 2, kRst = 4, kPsh = 8, kAck = 16;
constexpr std::array<uint8_t, 4> kLocal{10, 0, 0, 2}, kRemote{10, 0, 0, 1}, kOther{10, 0, 0, 3};
constexpr std::array<uint8_t, 16> kLocal6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
    kRemote6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// A stack whose sent packets are kept for the test.
struct Wire {
  static constexpr size_t kMtu = 1408;
  std::mutex mu;
  std::deque<std::vector<uint8_t>> sent;
  StackPtr stack = *NewStack({*net::Prefix::Parse("10.0.0.2/32"), *net::Prefix::Parse("fd00::2/128")}, kMtu,
                             [this](std::span<const uint8_t> ip) {
    std::lock_guard lock(mu);
    sent.emplace_back(ip.begin(), ip.end());
  });
  ~Wire() { stack->Close(); }

  // The next packet the stack sent, waiting for it (empty after the bound).
  std::vector<uint8_t> Next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<uint8_t> out;
    testing::WaitFor([&] {
      std::lock_guard lock(mu);
      if (sent.empty()) return false;
      out = std::move(sent.front());
      sent.pop_front();
      return true;
    }, limit);
    return out;
  }
  void In(std::vector<uint8_t> ip) {
    asio::post(StackStrand(), [s = stack, ip = std::move(ip)] { s->Input(ip); });
  }
};

Task<Result<net::ConnPtr>> Dial(Wire& w, std::span<const uint8_t> remote = kRemote) {
  co_return co_await w.stack->DialTcp(context::Context::Background(), AddrPort{IPAddr::FromSlice(remote.data(), remote.size()), 80});
}

// A connection the test accepted as the remote, whose first sequence number is `iss`.
struct Opened {
  net::ConnPtr conn;
  uint16_t port = 0;    // ours
  uint32_t first = 0;   // our first sequence number after the SYN
};

// With `mss`, the SYN-ACK offers that segment size (without, the stack sends the smallest); with
// `wscale`, it scales windows by that shift.
Task<Opened> Open(Wire& w, uint32_t iss, std::span<const uint8_t> remote = kRemote,
                  std::span<const uint8_t> local = kLocal, uint16_t mss = 0, int wscale = -1) {
  using namespace asio::experimental::awaitable_operators;
  const size_t hl = remote.size() == 16 ? 40 : 20;
  Opened o;
  auto answer = [&]() -> Task<void> {
    auto syn = co_await runtime::RunBlocking([&] { return w.Next(); });
    CO_ASSERT(syn.size() >= hl + 20);
    o.port = Load16(&syn[hl]);
    o.first = Load32(&syn[hl + 4]) + 1;
    auto synack = Tcp(80, o.port, iss, o.first, kSyn | kAck);
    if (mss) synack.insert(synack.end(), {2, 4, uint8_t(mss >> 8), uint8_t(mss)});
    if (wscale >= 0) synack.insert(synack.end(), {1, 3, 3, uint8_t(wscale)});
    synack[12] = uint8_t(synack.size() / 4 << 4);
    w.In(Packet(6, remote, local, synack));
  };
  auto dialed = co_await (Dial(w, remote) && answer());
  if (!dialed) ADD_FAILURE() << dialed.error().Message();
  if (dialed) o.conn = *dialed;
  co_return o;
}

TEST(Netstack, DialRefusedByReset) {
  Wire w;
  testing::CoRunner run;
  auto dial = run.Run([&]() -> Task<Result<net::ConnPtr>> {
    using namespace asio::experimental::awaitable_operators;
    auto answer = [&]() -> Task<void> {
      auto syn = co_await runtime::RunBlocking([&] { return w.Next(); });
      CO_ASSERT(syn.size() >= 40);
      EXPECT_EQ(syn[9], 6);
      EXPECT_EQ(std::memcmp(&syn[12], kLocal.data(), 4), 0);
      EXPECT_EQ(std::memcmp(&syn[16], kRemote.data(), 4), 0);
      EXPECT_EQ(Load16(&syn[22]), 80);
      EXPECT_EQ(syn[33], kSyn);
      w.In(Packet(6, kRemote, kLocal, Tcp(80, Load16(&syn[20]), 0, Load32(&syn[24]) + 1, kRst | kAck)));
    };
    auto r = co_await (Dial(w) && answer());
    co_return r;
  }());
  ASSERT_FALSE(dial);
  EXPECT_NE(dial.error().Message().find("connection reset by peer"), std::string::npos) << dial.error().Message();
}

TEST(Netstack, TcpBothWaysDeadlineAndClose) {
  Wire w;
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    const uint32_t iss = 1000;
    Opened o = co_await Open(w, iss);
    CO_ASSERT(o.conn);
    auto conn = o.conn;
    const uint16_t port = o.port;
    const uint32_t next_ack = o.first;
    EXPECT_EQ(conn->LocalAddr().String(), fmt::format("10.0.0.2:{}", port));
    EXPECT_EQ(conn->RemoteAddr().String(), "10.0.0.1:80");

    // Out: the bytes appear in a segment to the remote.
    EXPECT_FALSE((co_await conn->Write(std::string_view("ping"))).err);
    std::vector<uint8_t> seg;
    for (int i = 0; i < 10 && seg.size() <= 40; ++i) seg = co_await runtime::RunBlocking([&] { return w.Next(); });
    CO_ASSERT(seg.size() == 44);
    EXPECT_EQ(std::string(seg.begin() + 40, seg.end()), "ping");

    // In: a segment from the remote is read; then, with nothing more, the read deadline ends a read.
    w.In(Packet(6, kRemote, kLocal, Tcp(80, port, iss + 1, next_ack + 4, kPsh | kAck, "pong")));
    std::array<std::byte, 16> buf;
    auto r = co_await conn->Read(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "pong");
    conn->SetReadDeadline(net::DeadlineAfter(std::chrono::milliseconds(50)));
    r = co_await conn->Read(buf);
    EXPECT_TRUE(r.err.IsTimeout()) << r.err.Message();

    // The remote's FIN reads as the end of the stream; our close answers with a FIN of our own.
    conn->SetReadDeadline(net::kNoDeadline);
    w.In(Packet(6, kRemote, kLocal, Tcp(80, port, iss + 5, next_ack + 4, kFin | kAck)));
    r = co_await conn->Read(buf);
    EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
    conn->Close();
    bool fin = false;
    for (int i = 0; i < 10 && !fin; ++i) {
      auto p = co_await runtime::RunBlocking([&] { return w.Next(); });
      if (p.empty()) break;
      fin = p.size() >= 40 && (p[33] & kFin);
    }
    EXPECT_TRUE(fin);
    r = co_await conn->Read(buf);
    EXPECT_TRUE(r.err.IsClosed()) << r.err.Message();
  }());
}

// After a timeout the stack sends its first segment again while its next sequence number stays at
// the highest byte sent. A remote whose window is now zero must still find our acknowledgement of
// its data inside that window, or it drops it and both sides wait on each other for good.
TEST(Netstack, AcknowledgementStaysInsideAShrunkWindow) {
  Wire w;
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    const uint32_t iss = 5000;
    const auto [conn, port, first] = co_await Open(w, iss);
    CO_ASSERT(conn);
    EXPECT_FALSE((co_await conn->Write(std::string(3000, 'd'))).err);
    // Nothing is acknowledged: the stack sends it all, then its first segment once more.
    uint32_t highest = first;
    bool again = false;
    for (int i = 0; i < 20 && !again; ++i) {
      auto seg = co_await runtime::RunBlocking([&] { return w.Next(std::chrono::seconds(60)); });
      if (seg.size() <= 40) continue;
      const uint32_t seq = Load32(&seg[24]);
      again = seq == first && highest != first;
      highest = std::max(highest, seq + uint32_t(seg.size() - 40));
    }
    CO_ASSERT(again);
    // The remote, its window now zero, sends a byte; the acknowledgement must sit at its window.
    auto zero = Tcp(80, port, iss + 1, first, kPsh | kAck, "r");
    Store16(&zero[14], 0);
    w.In(Packet(6, kRemote, kLocal, zero));
    bool acked = false;
    for (int i = 0; i < 20 && !acked; ++i) {
      auto seg = co_await runtime::RunBlocking([&] { return w.Next(std::chrono::seconds(30)); });
      if (seg.empty()) break;
      if (seg.size() != 40 || Load32(&seg[28]) != iss + 2) continue;
      acked = true;
      EXPECT_EQ(Load32(&seg[24]), first);
      EXPECT_EQ(Checksum(std::span(seg).subspan(20), Load16(&seg[12]) + Load16(&seg[14]) + Load16(&seg[16]) +
                                                         Load16(&seg[18]) + 6 + 20),
                0);
    }
    EXPECT_TRUE(acked);
    conn->Close();
  }());
}

// A tunnel that carries less than the stack's MTU answers each larger packet with "packet too big"
// and drops it. The connection must cut what was lost and what waits to the reported size and
// deliver all of it, its FIN last, instead of sending the same large segment again and again.
TEST(Netstack, TcpShrinksToAReportedPathMtu) {
  struct Case {
    bool v6;
    size_t mtu;  // what the tunnel carries
  } cases[] = {{false, 1000}, {true, 1100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.v6 ? "IPv6" : "IPv4") << " mtu " << c.mtu);
    const std::span<const uint8_t> remote = c.v6 ? std::span<const uint8_t>(kRemote6) : kRemote;
    const std::span<const uint8_t> local = c.v6 ? std::span<const uint8_t>(kLocal6) : kLocal;
    const size_t hl = c.v6 ? 40 : 20;
    std::string data(300 * 1024, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    Wire w;
    testing::CoRunner run;
    run.Run([&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      const uint32_t iss = 7000;
      const auto [conn, port, first] = co_await Open(w, iss, remote, local, 1460);
      CO_ASSERT(conn);
      auto send = [&, conn = conn]() -> Task<void> {
        EXPECT_FALSE((co_await conn->Write(data)).err);
        EXPECT_FALSE(conn->CloseWrite());
      };
      auto tunnel = [&, port = port, first = first]() -> Task<void> {
        std::string got;
        uint32_t expect = first;
        size_t reported = 0;
        bool fin = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fin && std::chrono::steady_clock::now() < until) {
          auto p = co_await runtime::RunBlocking([&] { return w.Next(); });
          CO_ASSERT(!p.empty());
          if (p.size() > c.mtu) {
            ++reported;
            w.In(PacketTooBig(p, c.mtu));
            continue;
          }
          CO_ASSERT(p.size() >= hl + 20);
          const auto seg = std::span(p).subspan(hl);
          EXPECT_EQ(Checksum(seg, PseudoSum(6, std::span(p).subspan(c.v6 ? 8 : 12, c.v6 ? 16 : 4),
                                            std::span(p).subspan(c.v6 ? 24 : 16, c.v6 ? 16 : 4), seg.size())),
                    0);
          const size_t off = size_t(seg[12] >> 4) * 4;
          const std::string_view payload(reinterpret_cast<const char*>(seg.data()) + off, seg.size() - off);
          if (payload.empty() && !(seg[13] & kFin)) continue;
          if (Load32(&seg[4]) == expect) {
            got += payload;
            expect += uint32_t(payload.size());
            if (seg[13] & kFin) {
              ++expect;
              fin = true;
            }
          }
          w.In(Packet(6, remote, local, Tcp(80, port, iss + 1, expect, kAck)));
        }
        EXPECT_TRUE(fin);
        EXPECT_GT(reported, 0u);
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
      };
      co_await (send() && tunnel());
      conn->Close();
    }());
  }
}

TEST(Netstack, UdpBothWaysAndForeignDestinationsDropped) {
  Wire w;
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    auto pc = w.stack->ListenUdp();
    CO_ASSERT(pc);
    auto udp = *pc;
    EXPECT_FALSE((co_await udp->WriteTo(std::as_bytes(std::span("dns?", 4)),
                                        net::Addr::Udp(AddrPort{IPAddr::V4(kRemote), 53})))
                      .err);
    auto out = co_await runtime::RunBlocking([&] { return w.Next(); });
    CO_ASSERT(out.size() == 32);
    EXPECT_EQ(out[9], 17);
    EXPECT_EQ(Load16(&out[22]), 53);
    EXPECT_EQ(std::string(out.begin() + 28, out.end()), "dns?");
    const uint16_t port = Load16(&out[20]);

    // A datagram for another address is not ours (the stack would otherwise forward it); the one
    // for us arrives.
    w.In(Packet(17, kRemote, kOther, Udp(53, port, "not for us")));
    w.In(Packet(17, kRemote, kLocal, Udp(53, port, "answer")));
    std::array<std::byte, 64> buf;
    auto r = co_await udp->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r.n), "answer");
    EXPECT_EQ(r.from.String(), "10.0.0.1:53");
    udp->Close();
    r = co_await udp->ReadFrom(buf);
    EXPECT_TRUE(r.err.IsClosed());
  }());
}

// One stream must not stall on a small window: a remote that sends far more than 64 KiB while our
// side reads nothing still sees all of it acknowledged, and every byte then reads in order.
TEST(Netstack, WindowHoldsMoreThanSixtyFourKibibytes) {
  Wire w;
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    const uint32_t iss = 7000;
    constexpr size_t kSegment = 1024, kTotal = 512 * 1024;
    const auto [conn, port, first] = co_await Open(w, iss, kRemote, kLocal, 0, 7);
    CO_ASSERT(conn);
    std::string sent;
    for (size_t at = 0; at < kTotal; at += kSegment) {
      std::string data(kSegment, char('a' + at / kSegment % 26));
      w.In(Packet(6, kRemote, kLocal, Tcp(80, port, iss + 1 + uint32_t(at), first, kAck, data)));
      sent += data;
    }
    const uint32_t want = iss + 1 + uint32_t(kTotal);
    bool all_acked = false;
    for (int i = 0; i < 2000 && !all_acked; ++i) {
      auto seg = co_await runtime::RunBlocking([&] { return w.Next(); });
      if (seg.empty()) break;
      all_acked = seg.size() >= 40 && (seg[33] & kAck) && Load32(&seg[28]) == want;
    }
    EXPECT_TRUE(all_acked);
    std::string got;
    std::vector<std::byte> buf(256 * 1024);
    conn->SetReadDeadline(net::DeadlineAfter(std::chrono::seconds(10)));
    while (got.size() < kTotal) {
      auto r = co_await conn->Read(buf);
      if (r.err) break;
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    EXPECT_TRUE(got == sent) << got.size();
    conn->Close();
  }());
}

// lwIP keeps a packet for a loopback address or for the interface's own address on a queue that
// only its own thread drains (without it, the process ends). Packets from such addresses, which
// lwIP would answer there, are dropped; dials and datagrams to them fail; the stack goes on.
TEST(Netstack, LoopbackAndOwnAddressesAreRefused) {
  Wire w;
  testing::CoRunner run;
  run.Run([&]() -> Task<void> {
    // Segments for a port with no connection: lwIP answers them with a reset.
    w.In(Packet(6, std::array<uint8_t, 4>{127, 0, 0, 1}, kLocal, Tcp(80, 4000, 1, 0, kSyn)));
    w.In(Packet(6, kLocal, kLocal, Tcp(80, 4000, 1, 0, kSyn)));
    w.In(Packet(6, kLocal6, kLocal6, Tcp(80, 4000, 1, 0, kSyn)));
    for (const char* to : {"127.0.0.1", "127.3.2.1", "::1", "10.0.0.2", "fd00::2", "::ffff:127.0.0.1"}) {
      const IPAddr addr = *IPAddr::TryParse(to);
      auto dial = co_await w.stack->DialTcp(context::Context::Background(), AddrPort{addr, 80});
      EXPECT_FALSE(dial) << to;
      if (!dial) {
        EXPECT_NE(dial.error().Message().find("is not reachable through the tunnel"), std::string::npos)
            << dial.error().Message();
      }
      auto pc = w.stack->ListenUdp();
      CO_ASSERT(pc);
      auto sent = co_await (*pc)->WriteTo(std::as_bytes(std::span("x", 1)), net::Addr::Udp(AddrPort{addr, 53}));
      EXPECT_TRUE(sent.err) << to;
      (*pc)->Close();
    }
    Opened o = co_await Open(w, 1000);
    CO_ASSERT(o.conn);
    EXPECT_FALSE((co_await o.conn->Write(std::string_view("still here"))).err);
    o.conn->Close();
  }());
}

}  // namespace
}  // namespace ferrox::common::netstack
