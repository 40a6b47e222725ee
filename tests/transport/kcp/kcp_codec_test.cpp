// The tunnel's layers against bytes captured from its peer (key derivation, packet ciphers, error
// correction, compression framing) and KCP itself between two ends over a lossy in-memory link.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "support/hex_bytes.hpp"
#include "support/stream_echo.hpp"
#include "transport/kcp/arq.hpp"
#include "transport/kcp/comp_stream.hpp"
#include "transport/kcp/crypt.hpp"
#include "transport/kcp/fec.hpp"

namespace ferrox::transport::kcp {
namespace {

using test::HexBytes;
using test::HexText;

TEST(KcpCrypt, KeyDerivation) {
  const std::pair<const char*, const char*> cases[] = {
      {"testkey", "9edba19032fc09503ebdfefeb1cb266424b539e9bdc67c1aa922bff833ac5274"},
      {"pale-lime-kite", "ab303d447657990ae25dfc5070a8ca418c2203492441af3505a49173460c3901"},
      {"it's a secrect", "25d7d7bd51050742d8d791f2b653c6c8b2366b7e25a124cf7a2e12eaf4ffa444"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(HexText(DeriveKey(key)), want) << key;
}

// First packets of sessions captured from the peer with key "testkey": the wire form and what it
// decrypts to (nonce, checksum, payload).
TEST(KcpCrypt, OpensPeerPackets) {
  struct Case {
    const char* crypt;
    const char* wire;
    const char* plain;
  };
  const Case cases[] = {
      {"aes",
       "60480b79dd51eb0a2467650e29edbc43e682094eed6b8e3a4b18f322aff39c52daf45a9554789a01dd1159dd31292b0bb25e4032fc1740a754ce3f8b",
       "a098d022298be98ae4ac7cdd669fd5c7880e7c3800000000f1002200e687369b510000028d0800000000000000000000080000000100000003000000"},
      {"aes-128",
       "24caa5e7828d6db5761364b33abc0a2b03573524252a159f65047fb716c64f6c4b5b59f880e2819a423642e2cdc05ebe462810a7adb1a2ab72944f8e57df8d72cb1266f6ba",
       "6ea7f03509e0bc741d07a83ca02879cb928229fc01000000f1002b0055a6f0e75100000201080000010000000000000011000000010209000300000068656c6c6f206b6370"},
      {"xor",
       "ccc94433604842b179a785462b9b62cb908acc5817e84530e3134e221e9853268602159cb578ec63eddcb536aa5e2714892ed2f45d19159b6cc72122",
       "6aed1ca271da8c4f69ff4c299ad8ccd3837cfc3900000000f1002200d997e2c6510000029e0700000000000000000000080000000100000003000000"},
      {"salsa20",
       "c5dc6bf18a376912753d0d01b9e4e548def5d8663e4401e3c5fdb4b0495e0c62651fe3656904efc44b6dbe5098b12b2406dcd839a902ef8c411e914b",
       "c5dc6bf18a3769125c286bcb74f8a45ffb9ae3d900000000f1002200b5316d83510000027a0700000000000000000000080000000100000003000000"},
      {"none",
       "a8bf057d30228303d665ec4c5c31cae3e7420da200000000f1002200baf5a82c51000002d7070000000000000000000008000000"
       "0100000003000000",
       ""},
  };
  for (const auto& c : cases) {
    auto packet = HexBytes(c.wire);
    const std::string plain = *c.plain ? c.plain : HexText(packet);
    auto payload = CipherSpec(c.crypt, "testkey").Make()->Open(packet);
    ASSERT_FALSE(payload.empty()) << c.crypt;
    EXPECT_EQ(HexText(packet), plain) << c.crypt;
    EXPECT_EQ(HexText(payload), plain.substr(40)) << c.crypt;
    // One flipped bit anywhere fails the checksum.
    auto bad = HexBytes(c.wire);
    bad[bad.size() - 1] ^= std::byte{1};
    EXPECT_TRUE(CipherSpec(c.crypt, "testkey").Make()->Open(bad).empty()) << c.crypt;
  }
}

TEST(KcpCrypt, EveryCipherRoundTripsAndUnknownNamesAreAes) {
  const char* names[] = {"aes", "aes-128", "aes-192", "salsa20", "blowfish", "twofish", "cast5", "3des",
                         "tea", "xtea", "xor", "none", "null", "aes-128-gcm"};
  const auto body = test::RandomPayload(1300, 9);
  for (const char* name : names) {
    CipherSpec spec(name, "k");
    EXPECT_EQ(spec.Effective(), name);
    auto seal = spec.Make();
    std::vector<std::byte> packet(seal->HeaderRoom());
    packet.insert(packet.end(), body.begin(), body.end());
    seal->Seal(packet);
    EXPECT_EQ(packet.size(), body.size() + seal->Overhead()) << name;
    auto opened = spec.Make()->Open(packet);
    EXPECT_EQ(std::vector<std::byte>(opened.begin(), opened.end()), body) << name;
  }
  for (const char* name : {"sm4", "AES", "rot13"}) EXPECT_EQ(CipherSpec(name, "k").Effective(), "aes") << name;
  // A packet too short for the header is dropped, not read past.
  std::vector<std::byte> tiny(19);
  EXPECT_TRUE(CipherSpec("none", "k").Make()->Open(tiny).empty());
  EXPECT_TRUE(CipherSpec("aes-128-gcm", "k").Make()->Open(std::span(tiny).first(12)).empty());
}

std::vector<std::vector<std::byte>> Shards(std::initializer_list<const char*> hex) {
  std::vector<std::vector<std::byte>> out;
  for (const char* h : hex) out.push_back(HexBytes(h));
  return out;
}

// Runs the code over equal-length `data`; checks the parity, then every way of losing m shards.
void CheckGroup(size_t m, std::vector<std::vector<std::byte>> data, const std::vector<std::string>& want) {
  const size_t k = data.size();
  auto rs = *ReedSolomon::Make(k, m);
  size_t len = 0;
  for (auto& d : data) len = std::max(len, d.size());
  for (auto& d : data) d.resize(len);
  std::vector<std::vector<std::byte>> parity(m, std::vector<std::byte>(len));
  std::vector<std::span<const std::byte>> in(data.begin(), data.end());
  std::vector<std::span<std::byte>> out(parity.begin(), parity.end());
  rs.Encode(in, out);
  for (size_t i = 0; i < m; ++i) EXPECT_EQ(HexText(parity[i]), want[i]) << i;

  const size_t n = k + m;
  for (uint32_t mask = 0; mask < (1u << n); ++mask) {
    if (__builtin_popcount(mask) != static_cast<int>(m)) continue;
    auto shards = data;
    shards.insert(shards.end(), parity.begin(), parity.end());
    std::vector<bool> present(n, true);
    for (size_t i = 0; i < n; ++i) {
      if (mask & (1u << i)) {
        present[i] = false;
        std::fill(shards[i].begin(), shards[i].end(), std::byte{0xAA});
      }
    }
    std::vector<std::span<std::byte>> spans(shards.begin(), shards.end());
    ASSERT_TRUE(rs.Reconstruct(spans, present));
    for (size_t i = 0; i < k; ++i) ASSERT_EQ(shards[i], data[i]) << "mask " << mask << " shard " << i;
  }
}

TEST(KcpFec, ParityMatchesThePeerAndEveryLossOfMShardsRebuilds) {
  auto rs = *ReedSolomon::Make(10, 3);
  const uint8_t rows[3][10] = {{0x81, 0x96, 0xaf, 0xb8, 0xd2, 0xc4, 0xfe, 0xe8, 0x03, 0x02},
                               {0x96, 0x81, 0xb8, 0xaf, 0xc4, 0xd2, 0xe8, 0xfe, 0x02, 0x03},
                               {0xbf, 0xd6, 0x62, 0x0a, 0x06, 0x6f, 0xdf, 0xb7, 0x05, 0x04}};
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 10; ++c) EXPECT_EQ(rs.ParityCoefficient(r, c), rows[r][c]) << r << "," << c;
  }
  CheckGroup(3, Shards({"00010203", "01020304", "02030405", "03040506", "04050607", "05060708", "06070809",
                        "0708090a", "08090a0b", "090a0b0c"}),
             {"0a45bc8e", "0bf2bd3d", "0c1269f9"});
  CheckGroup(3, Shards({"00", "1011", "202122", "30", "4041", "505152", "60", "7071", "808182", "90"}),
             {"a04f82", "b07c4c", "c0130a"});
  // A group captured from the peer (server to client): regions of 26 and 50 bytes.
  CheckGroup(3,
             Shards({"1a00aae79a7952000004c4050000010000000200000000000000",
                     "3200aae79a7951000004ef060000000000000200000018000000010210000300000030313233343536373839616263646566",
                     "1a00aae79a795200ff03cd050000020000000300000000000000",
                     "3200aae79a7951000004f1060000010000000300000018000000010210000300000030313233343536373839616263646566",
                     "1a00aae79a795200ff03ce050000030000000400000000000000",
                     "3200aae79a7951000004f2060000020000000400000018000000010210000300000030313233343536373839616263646566",
                     "1a00aae79a795200ff03cf050000040000000500000000000000",
                     "3200aae79a7951000004f4060000030000000500000018000000010210000300000030313233343536373839616263646566",
                     "1a00aae79a795200ff03d1050000050000000600000000000000",
                     "3200aae79a7951000004f5060000040000000600000018000000010210000300000030313233343536373839616263646566"}),
             {"1a00aae79a79520062a3aa050000790000000700000000000000000000000000000000000000000000000000000000000000",
              "3200aae79a79510011c1e4060000220000000700000018000000010210000300000030313233343536373839616263646566",
              "1a00aae79a7952002c19070500003b0000000000000000000000000000000000000000000000000000000000000000000000"});
  EXPECT_FALSE(ReedSolomon::Make(0, 3));
  EXPECT_FALSE(ReedSolomon::Make(10, 0));
  EXPECT_FALSE(ReedSolomon::Make(200, 57));
}

// The encoder's packets through the decoder with some lost: data arrives at once, what parity can
// rebuild comes back marked as rebuilt, and malformed shards are dropped.
TEST(KcpFec, DecoderRebuildsLostDataShards) {
  auto rs = *ReedSolomon::Make(4, 2);
  std::vector<std::vector<std::byte>> wire;
  FecEncoder enc(rs, [&](std::span<const std::byte> p) { wire.emplace_back(p.begin(), p.end()); });
  std::vector<std::vector<std::byte>> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(test::RandomPayload(30 + 17 * i, i));
    enc.Encode(sent.back());
  }
  ASSERT_EQ(wire.size(), 12u);
  std::vector<std::pair<std::vector<std::byte>, bool>> got;
  FecDecoder dec(rs, [&](std::span<const std::byte> kcp, bool regular) { got.emplace_back(std::vector(kcp.begin(), kcp.end()), regular); });
  // Group 0 loses data 1 and 2 (rebuilt from both parities); group 1 loses data 0 and a parity
  // (rebuilt from the other).
  const std::set<size_t> lost = {1, 2, 6, 10};
  for (size_t i = 0; i < wire.size(); ++i) {
    if (!lost.contains(i)) EXPECT_TRUE(dec.Decode(wire[i], 0)) << i;
  }
  std::vector<std::vector<std::byte>> regular, rebuilt;
  for (auto& [bytes, reg] : got) (reg ? regular : rebuilt).push_back(bytes);
  EXPECT_EQ(regular.size(), 5u);
  ASSERT_EQ(rebuilt.size(), 3u);
  EXPECT_EQ(rebuilt[0], sent[1]);
  EXPECT_EQ(rebuilt[1], sent[2]);
  EXPECT_EQ(rebuilt[2], sent[4]);

  for (const char* bad : {"", "0000000000f1", "00000000f1000100", "00000000f100ff00aabb", "00000000f300"}) {
    EXPECT_FALSE(dec.Decode(HexBytes(bad), 0)) << bad;
  }
  EXPECT_TRUE(IsFecPacket(HexBytes("00000000f100")));
  EXPECT_FALSE(IsFecPacket(HexBytes("baf5a82c51000002")));
}

TEST(KcpSnappy, PeerStreamDecodesAndOurFirstChunkMatches) {
  const auto stream = HexBytes(
      "ff060000734e61507059" "010c00004439ac2f" "0100000003000000"
      "001b0000e25001382f34010227000300000068656c6c6f20760600086b6370");
  const std::string want = "0100000003000000" "0102270003000000" + HexText(std::as_bytes(std::span(
      std::string_view("hello hello hello hello hello hello kcp"))));
  // Every split of the stream decodes the same.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SnappyFrameReader r;
    std::vector<std::byte> out;
    ASSERT_FALSE(r.Feed(std::span(stream).first(cut), out));
    ASSERT_FALSE(r.Feed(std::span(stream).subspan(cut), out));
    ASSERT_EQ(HexText(out), want) << cut;
  }
  std::vector<std::byte> ours;
  SnappyFrameWrite(HexBytes("0100000003000000"), true, ours);
  EXPECT_EQ(HexText(ours), "ff060000734e61507059010c00004439ac2f0100000003000000");

  // Large and compressible input round-trips in chunks of at most 64 KiB.
  std::vector<std::byte> big(200000, std::byte{'a'});
  const auto noise = test::RandomPayload(70000, 3);
  big.insert(big.end(), noise.begin(), noise.end());
  std::vector<std::byte> framed, back;
  SnappyFrameWrite(big, true, framed);
  SnappyFrameReader r;
  ASSERT_FALSE(r.Feed(framed, back));
  EXPECT_TRUE(back == big);

  const char* broken[] = {
      "ff060000734e61507059010c00004439ac2e0100000003000000",  // checksum off by one
      "02000000",                                              // reserved chunk type
      "ff060000734e61507058",                                  // wrong stream identifier
      "00ffffff",                                              // longer than any valid chunk
  };
  for (const char* b : broken) {
    SnappyFrameReader bad;
    std::vector<std::byte> out;
    EXPECT_TRUE(bad.Feed(HexBytes(b), out)) << b;
  }
  // Skippable chunks are dropped, however long.
  SnappyFrameReader skip;
  std::vector<std::byte> out;
  EXPECT_FALSE(skip.Feed(HexBytes("fe0500000102"), out));
  EXPECT_FALSE(skip.Feed(HexBytes("030405010c00004439ac2f0100000003000000"), out));
  EXPECT_EQ(HexText(out), "0100000003000000");
}

// Two KCP ends joined by a link that loses packets by a fixed pattern; time moves in steps of the
// flush interval. Everything written arrives once, in order.
struct Link {
  std::deque<std::vector<std::byte>> to_a, to_b;
  uint32_t count = 0;
  uint32_t loss_every = 0;
  bool Lose() { return loss_every > 0 && ++count % loss_every == 0; }
};

TEST(KcpArq, StreamSurvivesLossAndWindowLimits) {
  struct Case {
    uint32_t loss_every;
    bool no_congestion;
    int nodelay;
    uint32_t receive_window;
  };
  const Case cases[] = {{0, true, 0, 512}, {7, true, 0, 512}, {3, false, 1, 64}, {20, true, 1, 8}};
  for (const auto& c : cases) {
    Link link{.loss_every = c.loss_every};
    ArqSettings s{.nodelay = c.nodelay, .interval = 10, .resend = 2, .no_congestion = c.no_congestion,
                  .send_window = 32, .receive_window = c.receive_window, .packet_size = 500};
    Arq a(7, s, [&](std::span<const std::byte> p) { if (!link.Lose()) link.to_b.emplace_back(p.begin(), p.end()); });
    Arq b(7, s, [&](std::span<const std::byte> p) { if (!link.Lose()) link.to_a.emplace_back(p.begin(), p.end()); });
    const auto payload = test::RandomPayload(300000, c.loss_every);
    std::vector<std::byte> got, buf(4096);
    size_t sent = 0;
    uint32_t now = 1000;
    for (int step = 0; step < 200000 && got.size() < payload.size(); ++step) {
      if (sent < payload.size() && a.WaitSnd() < s.send_window) {
        const size_t n = std::min<size_t>(payload.size() - sent, 3000);
        a.Send(std::span(payload).subspan(sent, n));
        sent += n;
      }
      a.Flush(now);
      b.Flush(now);
      while (!link.to_b.empty()) {
        EXPECT_TRUE(b.Input(link.to_b.front(), true, now));
        link.to_b.pop_front();
      }
      while (!link.to_a.empty()) {
        EXPECT_TRUE(a.Input(link.to_a.front(), true, now));
        link.to_a.pop_front();
      }
      // The reader takes a little each step, so a small window fills and must reopen.
      const size_t n = b.Recv(std::span(buf).first(c.receive_window < 64 ? 700 : buf.size()));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      now += s.interval;
    }
    EXPECT_TRUE(got == payload) << "loss every " << c.loss_every << ": " << got.size() << " of " << payload.size();
  }
}

TEST(KcpArq, MalformedInputStopsAtTheFault) {
  std::string sent;
  Arq a(7, ArqSettings{}, [&](std::span<const std::byte> p) { sent += HexText(p); });
  // A PUSH of 4 bytes, then a segment of another conversation.
  auto good = HexBytes("07000000510000020a000000000000000000000004000000deadbeef");
  auto other = HexBytes("08000000510000020a000000010000000000000004000000cafebabe");
  good.insert(good.end(), other.begin(), other.end());
  EXPECT_FALSE(a.Input(good, true, 10));
  EXPECT_EQ(a.Readable(), 4u);
  const char* bad[] = {
      "070000005100000200000000000000000000000005000000aabb",  // len beyond the packet
      "07000000990000020000000000000000000000000000000000",    // unknown command
  };
  for (const char* b : bad) EXPECT_FALSE(a.Input(HexBytes(b), true, 10)) << b;
  // A PUSH far beyond the receive window is dropped without an acknowledgement.
  EXPECT_TRUE(a.Input(HexBytes("07000000510000020000000000001000000000000100000" "0ff"), true, 10));
  EXPECT_EQ(a.Readable(), 4u);
  a.Flush(20);
  // One acknowledgement only: of the first PUSH (sn 0), not of the one beyond the window.
  EXPECT_EQ(sent.substr(0, 10), "0700000052") << sent;
  EXPECT_EQ(sent.size(), 2 * kSegmentHeader) << sent;
}

// The round-trip sample is our timestamp as the peer echoes it: one from far in the past (or a
// forged one) holds the timeout at its ceiling instead of overflowing the estimate.
TEST(KcpArq, EchoedTimestampsFarBackKeepTheTimeoutBounded) {
  Arq a(7, ArqSettings{}, [](std::span<const std::byte>) {});
  const uint32_t now = 0x7fffffff;
  // Acknowledgements of nothing sent, each echoing a timestamp: only the timestamp counts.
  auto ack = [&](std::string ts_le) {
    return a.Input(HexBytes("0700000052000002" + ts_le + "000000000000000000000000"), true, now);
  };
  for (const char* ts : {"00000000", "01000000", "02000000"}) {
    EXPECT_TRUE(ack(ts)) << ts;
    EXPECT_EQ(a.rto(), 60000u) << ts;
  }
  for (int i = 0; i < 100; ++i) ack("f5ffff7f");  // 10 ms each
  EXPECT_LT(a.rto(), 1000u);
}

}  // namespace
}  // namespace ferrox::transport::kcp
