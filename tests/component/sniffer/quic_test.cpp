/*
 * Feeds sealed QUIC packets to a QuicPacketSender that wraps a recording sender, and checks both
 * the server name it finds and the datagrams it hands on. Spread cuts a ClientHello over several
 * packets, and Wrapped joins the recorder, the sender under test and the callback that stores the
 * host in the metadata. Packets go in through Send, and the outcome is read back with SniffResult
 * and Closed, or through DoSniff where the wait itself is tested. The last test takes a packet
 * from a real client and goes through the dispatcher instead.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "component/sniffer/dispatcher.hpp"
#include "component/sniffer/quic_initial.hpp"
#include "component/sniffer/quic_sender.hpp"
#include "hello_builder.hpp"
#include "support/co_run.hpp"
#include "support/peer_process.hpp"

namespace ferrox::component::sniffer {
namespace {

using testing::hello::Bytes;
using testing::hello::CryptoFrame;
using testing::hello::InitialSpec;
using testing::hello::SealInitial;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(QuicInitial, KeysOfRfc9001AppendixA) {
  const Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  auto v1 = quic::ClientInitialKeys(quic::kVersion1, dcid);
  EXPECT_EQ(Hex(v1.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(v1.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(v1.hp), "9f50449e04a0e810283a1e9933adedd2");
  // Draft 29 differs only in the salt.
  auto d29 = quic::ClientInitialKeys(quic::kVersionDraft29, dcid);
  // Only the difference is checked here; no expected value for the draft's key is written down.
  EXPECT_NE(Hex(d29.key), Hex(v1.key));
}

// A sender that records what reaches it.
class RecordingSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closed = true; }
  // Counted so that a test can tell that the wrapper's DoSniff also calls the wrapped sender's,
  // exactly once.
  Task<Error> DoSniff(constant::Metadata&) override {
    ++sniffs;
    co_return Error{};
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  common::net::IPAddr RestoreReadFrom(const common::net::IPAddr& from) override { return from; }
  void Send(constant::PacketAdapterPtr packet) override {
    auto d = packet->Data();
    // The bytes are copied, since Data() is only a view into the packet and the tests compare them
    // after the packet may be gone.
    sent.emplace_back(reinterpret_cast<const uint8_t*>(d.data()), reinterpret_cast<const uint8_t*>(d.data()) + d.size());
  }
  std::vector<Bytes> sent;
  int sniffs = 0;
  bool closed = false;
};

// Owns its bytes; the span from Data() is valid only while this object lives. WriteBack claims
// that everything was written and sends nothing.
class Datagram final : public constant::UDPPacket {
 public:
  explicit Datagram(Bytes b) : data_(std::move(b)) {}
  std::span<const std::byte> Data() const override { return std::as_bytes(std::span(data_)); }
  void Drop() override {}
  common::net::Addr LocalAddr() const override { return {}; }
  Task<IoResult> WriteBack(std::span<const std::byte> d, const common::net::Addr&) override {
    co_return IoResult{d.size(), {}};
  }

 private:
  Bytes data_;
};

// A default argument is evaluated at each call, so packets made without `m` do not share metadata.
constant::PacketAdapterPtr Packet(Bytes b, constant::MetadataPtr m = std::make_shared<constant::Metadata>()) {
  return constant::NewPacketAdapter(std::make_shared<Datagram>(std::move(b)), std::move(m));
}

// `inner` must stay declared before `sender`, whose initializer uses it. The callback captures
// `this`, so a Wrapped must stay where it was built: a copy or move would leave the callback
// pointing at the old object.
struct Wrapped {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::vector<std::string> replaced;
  std::shared_ptr<QuicPacketSender> sender = std::make_shared<QuicPacketSender>(
      inner, [this](constant::Metadata& m, const std::string& host) {
        replaced.push_back(host);
        m.SniffHost = host;
      });
};

// The ClientHello cut into CRYPTO frames at the given offsets, one datagram per piece, sent in
// `order`.
std::vector<Bytes> Spread(const Bytes& hello, std::vector<size_t> cuts, InitialSpec spec = {}) {
  std::vector<Bytes> out;
  // The end of the hello acts as the last cut. A hello of 2113 bytes cut at 700 and 1400 gives
  // pieces at offsets 0, 700 and 1400, of 700, 700 and 713 bytes.
  cuts.push_back(hello.size());
  size_t at = 0;
  for (size_t cut : cuts) {
    out.push_back(SealInitial(spec, CryptoFrame(at, std::span(hello).subspan(at, cut - at))));
    // The AEAD nonce is the IV combined with the packet number, so packets under the same keys
    // need different numbers. With the default spec they run 2, 3, 4.
    ++spec.packet_number;
    at = cut;
  }
  return out;
}

TEST(QuicSniffer, ReassemblesCryptoAcrossPacketsInAnyOrder) {
  // 2000 bytes of padding make a message of 2113 bytes: 4 of handshake header, 77 of fixed fields
  // and 2032 of extensions.
  const Bytes hello = testing::hello::ClientHello("quic.example", 2000);  // over one datagram
  InitialSpec draft29;
  draft29.version = quic::kVersionDraft29;
  InitialSpec short_pn;
  short_pn.pn_len = 1;
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<size_t> order;
  };
  auto two = Spread(hello, {1200});
  auto three = Spread(hello, {700, 1400});
  const Case cases[] = {
      {"two packets in order", two, {0, 1}},
      {"two packets reversed", two, {1, 0}},
      {"three packets shuffled", three, {2, 0, 1}},
      {"draft 29", Spread(hello, {1200}, draft29), {0, 1}},
      {"one-byte packet numbers", Spread(hello, {1000}, short_pn), {0, 1}},
  };
  for (const auto& c : cases) {
    // A new sender for each case, because collected CRYPTO data and the closed state would carry
    // over.
    Wrapped w;
    for (size_t k = 0; k < c.order.size(); ++k) {
      // Checked before the last packet too, so the name may appear only when the hello is
      // complete. In the shuffled case, bytes 1400 to 2113 and 0 to 700 are there first, and 700
      // to 1400 closes the gap.
      EXPECT_FALSE(w.sender->SniffResult().has_value()) << c.name << " before packet " << k;
      w.sender->Send(Packet(c.packets[c.order[k]]));
    }
    EXPECT_EQ(w.sender->SniffResult().value_or("none"), "quic.example") << c.name;
    EXPECT_TRUE(w.sender->Closed()) << c.name;
    // Every datagram went on unchanged.
    ASSERT_EQ(w.inner->sent.size(), c.order.size()) << c.name;
    // Compared in the order of sending, not of the hello: the sender must not hold back or reorder
    // datagrams while it reassembles.
    for (size_t k = 0; k < c.order.size(); ++k) EXPECT_EQ(w.inner->sent[k], c.packets[c.order[k]]) << c.name;
  }
}

TEST(QuicSniffer, WhatEndsSniffingAndWhatIsIgnored) {
  const Bytes hello = testing::hello::ClientHello("quic.example");
  const Bytes good = SealInitial({}, CryptoFrame(0, hello));
  InitialSpec handshake;
  handshake.type = 2;
  Bytes version2 = good;
  // Bytes 1 to 4 hold the version in big-endian order, so this turns version 1 into 2.
  version2[4] = 2;
  Bytes short_header = good;
  // Clears the header form bit. Header protection masks only the low four bits of a long header's
  // first byte, so this bit is readable without keys.
  short_header[0] &= 0x7f;
  Bytes tampered = good;
  // The packet ends with the 16-byte GCM tag. One flipped bit there leaves the header and its
  // protection sample intact, so the failure comes from authentication.
  tampered[good.size() - 1] ^= 1;
  // 16000 + 500 = 16500, past the limit of 16384 bytes.
  const Bytes big_offset = SealInitial({}, CryptoFrame(16000, Bytes(500, 1)));
  const Bytes stream_frame = SealInitial({}, Bytes{0x08, 0x00, 0x01, 0x61});
  InitialSpec unpadded;
  // Padding would hide the cut: 0x40 starts a two-byte varint, and a PADDING byte after it would
  // complete it as length 0.
  unpadded.min_size = 0;
  const Bytes cut_crypto = SealInitial(unpadded, Bytes{0x06, 0x00, 0x40});  // length varint cut short
  const Bytes ip_literal = SealInitial({}, CryptoFrame(0, testing::hello::ClientHello("192.0.2.1")));

  struct Case {
    const char* name;
    Bytes packet;
    std::string want_err;  // empty: no error
    bool closed_after;
  };
  // The truncated datagram keeps 60 of 1200 bytes. Its length field, which ends at byte 22,
  // announces 1178 more, but only 38 are present. The IP literal gives no error and still ends
  // sniffing.
  const Case cases[] = {
      {"handshake packet ignored", SealInitial(handshake, Bytes{0x01}), "", false},
      {"short header", short_header, "not QUIC initial packet", true},
      {"version 2", version2, "not QUIC", true},
      {"empty", {}, "not QUIC", true},
      {"tag mismatch", tampered, "cipher: message authentication failed", true},
      {"crypto beyond 16 KiB", big_offset, "short buffer", true},
      {"unknown frame", stream_frame, "not QUIC initial packet", true},
      {"cut frame", cut_crypto, "unexpected EOF", true},
      {"truncated datagram", Bytes(good.begin(), good.begin() + 60), "not QUIC", true},
      {"ip literal server name", ip_literal, "", true},
  };
  for (const auto& c : cases) {
    Wrapped w;
    // Called directly because Send does not report the error. The packet is then sent as well, and
    // the count of 1 below covers both calls: even a rejected datagram is forwarded, and just
    // once.
    Error err = w.sender->ReadQuicData(c.packet);
    EXPECT_EQ(err ? err.Message() : "", c.want_err) << c.name;
    w.sender->Send(Packet(c.packet));
    EXPECT_EQ(w.sender->Closed(), c.closed_after) << c.name;
    EXPECT_EQ(w.inner->sent.size(), 1u) << c.name;
  }
}

TEST(QuicSniffer, CryptoRangesMergeOnlyWhenTheyTouch) {
  const Bytes hello = testing::hello::ClientHello("gap.example", 300);
  Wrapped gap;
  gap.sender->Send(Packet(SealInitial({}, CryptoFrame(0, std::span(hello).first(100)))));
  // Leaves out byte 100 alone. Ranges 0 to 100 and 101 to the end must not be joined, or a hello
  // with a hole would be parsed.
  gap.sender->Send(Packet(SealInitial({}, CryptoFrame(101, std::span(hello).subspan(101)))));
  EXPECT_FALSE(gap.sender->SniffResult().has_value());
  EXPECT_FALSE(gap.sender->Closed());
  // The missing byte touches both ranges and makes them one. All three packets carry number 2, so
  // only the CRYPTO offsets place the data.
  gap.sender->Send(Packet(SealInitial({}, CryptoFrame(100, std::span(hello).subspan(100, 1)))));
  EXPECT_EQ(gap.sender->SniffResult().value_or("none"), "gap.example");
}

TEST(QuicSniffer, DoSniffWaitsForTheClientHelloAtMostThreeSeconds) {
  // Lets the test move the time behind the three-second limit by hand. The asio timers below still
  // run in real time.
  ScopedManualClock clock;
  testing::CoRunner run;
  const auto pieces = Spread(testing::hello::ClientHello("late.example", 1500), {1200});

  // DoSniff after the first packet returns once the second has been sent.
  Wrapped w;
  w.sender->Send(Packet(pieces[0]));
  constant::Metadata m;
  // A coroutine lambda keeps its captures in the closure, here a temporary that lasts until the
  // end of this statement, so Run has to finish the coroutine before it returns.
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> {
      // The delay lets DoSniff start waiting before the second packet arrives.
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      w.sender->Send(Packet(pieces[1]));
    });
    EXPECT_FALSE(co_await w.sender->DoSniff(m));
  }());
  EXPECT_EQ(m.SniffHost, "late.example");
  EXPECT_EQ(w.inner->sniffs, 1);

  // Nothing arrives: once the clock passes 3 s, sniffing ends without a result.
  Wrapped idle;
  constant::Metadata unchanged;
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ferrox::testing::Spawn(ex, [&]() -> Task<void> {
      asio::steady_timer t(ex, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      clock->Advance(2s);
      // After 2 s the sender must still be open; the next second reaches the limit of 3 s exactly.
      EXPECT_FALSE(idle.sender->Closed());
      clock->Advance(1s);
    });
    // Running out of time is not an error: DoSniff returns none and leaves the metadata's host
    // empty.
    EXPECT_FALSE(co_await idle.sender->DoSniff(unchanged));
  }());
  EXPECT_TRUE(idle.sender->Closed());
  EXPECT_TRUE(unchanged.SniffHost.empty());
  EXPECT_EQ(idle.inner->sniffs, 1);
  // After the end, datagrams pass straight through.
  idle.sender->Send(Packet(pieces[0]));
  EXPECT_EQ(idle.inner->sent.size(), 1u);
  EXPECT_FALSE(idle.sender->SniffResult().has_value());
}

// A real client's first Initial, from ngtcp2's GnuTLS client aimed at a UDP socket of the test.
// Debian 12's gtlsclient ignores --sni when its host is an address and names "localhost"; the
// option is passed all the same, so a client that honours it is caught by the name check.
Bytes CaptureGtlsclientInitial(const std::string& sni) {
  uint16_t port = 0;
  int fd = test::BindLoopback(SOCK_DGRAM, port);
  // Started after the socket is bound, so the first datagram has somewhere to arrive. The peer
  // object stays in scope until the function returns.
  test::PeerProcess peer({"gtlsclient", "--quiet", "--exit-on-first-stream-close", "--timeout=5s", "--sni=" + sni,
                      "127.0.0.1", std::to_string(port), "https://" + sni + "/"});
  // Larger than any UDP payload, so recv cannot cut the datagram.
  Bytes out(65536);
  pollfd p{fd, POLLIN, 0};
  // Waits at most 10 s. A timeout and a failed poll or recv all give -1, which becomes an empty
  // result for the caller to check.
  ssize_t n = poll(&p, 1, 10000) == 1 ? recv(fd, out.data(), out.size(), 0) : -1;
  close(fd);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(QuicSniffer, RealVersion1InitialFromGtlsclient) {
  FERROX_REQUIRE_PROGRAM("gtlsclient");
  const Bytes initial = CaptureGtlsclientInitial("gtls.example");
  ASSERT_FALSE(initial.empty()) << "gtlsclient sent nothing";
  EXPECT_EQ(initial[1] << 24 | initial[2] << 16 | initial[3] << 8 | initial[4], 1);

  Config config{.Enable = true, .ParsePureIp = true};
  config.Sniffers[Type::kQUIC] = SnifferConfig{.OverrideDest = true};
  auto [dispatcher, err] = NewDispatcher(config);
  ASSERT_FALSE(err);
  // Has an address and no host, so the name expected below can come only from sniffing. The packet
  // and DoSniff share this object.
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::kUDP;
  m->DstIP = common::net::IPAddr::Parse("192.0.2.20").value();
  m->DstPort = 443;
  auto inner = std::make_shared<RecordingSender>();
  auto first = Packet(initial, m);
  auto sender = dispatcher->UDPSniff(first, inner);
  // A different sender shows that the dispatcher wrapped `inner`; getting `inner` back would mean
  // that nothing is sniffed.
  ASSERT_NE(sender, inner);
  sender->Send(first);
  testing::CoRunner run;
  EXPECT_FALSE(run.Run(sender->DoSniff(*m)));
  EXPECT_EQ(m->Host, "localhost");
  EXPECT_EQ(m->SniffHost, "localhost");
  // With OverrideDest the sniffed name replaces the destination address, which is cleared.
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(inner->sent.size(), 1u);
}

}  // namespace
}  // namespace ferrox::component::sniffer
