// mieru keys and stream segments against the computed vectors (user alice, password wonderland,
// clock 1700000000): key derivation and slot rounding, the user hint, a client's first and next
// segments and a server's first segment byte for byte, and what the receiving side refuses; the
// same for one segment in a datagram.
#include <gtest/gtest.h>

#include <bit>

#include "support/hex_bytes.hpp"
#include "transport/mieru/crypto.hpp"
#include "transport/mieru/segment.hpp"

namespace ferrox::transport::mieru {
namespace {

using test::HexBytes;
using test::HexText;

constexpr int64_t kNowMs = 1700000000LL * 1000;
// The same instant in whole minutes, as segment timestamps count it: 1700000000 / 60 = 28333333,
// remainder dropped.
constexpr uint32_t kMinute = 28333333;

// The text must decode to at least N bytes, because copy_n reads N without checking; further bytes
// are ignored.
template <size_t N>
std::array<std::byte, N> Fixed(std::string_view hex) {
  auto v = HexBytes(hex);
  std::array<std::byte, N> out{};
  std::copy_n(v.begin(), N, out.begin());
  return out;
}

Key AliceKey() { return KeyFor(HashedPassword("alice", "wonderland"), SlotOf(kNowMs)); }

TEST(MieruKeys, DerivationSlotsAndHint) {
  const Hash hashed = HashedPassword("alice", "wonderland");
  EXPECT_EQ(HexText(hashed), "97af5be291c08828f968245ae0799277674190cd7ec4b78a4b28b6bbe8df7945");
  // The middle candidate, keys[1], belongs to the current slot. The receiver test below depends on
  // this order when it checks the key index.
  const auto keys = CandidateKeys(hashed, kNowMs);
  EXPECT_EQ(HexText(keys[0]), "2f10b6d921b05f37cf5afe896d991a3bdf9c07419b49349148eb9dbbe0341d28");
  EXPECT_EQ(HexText(keys[1]), "b7c71e22f750da90dcef404bac93dc3ac12ec570ed5b29cdb1dd1019ecda0298");
  EXPECT_EQ(HexText(keys[2]), "baca2faaf098b15edbc43d896745907e11cfc17be450dc9bcc4a497dbd6d5630");

  // Slots are 120 seconds wide and a time goes to the nearest one, halves upwards. 1699999979 lies
  // 59 seconds after 1699999920 and falls back to it; 1699999980 lies 60 seconds after and moves
  // up to 1700000040. The case with 999 ms shows that a fraction of a second does not tip it over.
  const struct {
    int64_t ms;
    int64_t slot;
  } slots[] = {{1699999979000, 1699999920}, {1699999979999, 1699999920}, {1699999980000, 1700000040},
               {1700000040000, 1700000040}, {kNowMs, 1700000040}};
  for (const auto& s : slots) EXPECT_EQ(SlotOf(s.ms), s.slot) << s.ms;

  Nonce n = Fixed<kNonceSize>("000102030405060708090a0b0c0d0e0f1011121314151617");
  // The hint overwrites only the last four bytes, here 14151617, and leaves the first twenty as
  // they were.
  ApplyUserHint("alice", n);
  EXPECT_EQ(HexText(n), "000102030405060708090a0b0c0d0e0f101112134e3b9a70");
  EXPECT_TRUE(HintMatches("alice", n));
  EXPECT_FALSE(HintMatches("bob", n));

  // The nonce counts as one big-endian number: adding one to the four trailing ff bytes clears
  // them and carries into the byte before.
  Nonce carry = Fixed<kNonceSize>("0000000000000000000000000000000000000000ffffffff");
  Increment(carry);
  EXPECT_EQ(HexText(carry), "000000000000000000000000000000000000000100000000");
}

const std::string_view kRequest = "050100030c646573742e696e76616c696401bb";
// Row by row: 24 bytes of nonce, 48 of sealed metadata (32 and a 16-byte tag), 35 of sealed
// payload (19 and a tag) and 8 of plain padding, 115 in all.
const std::string_view kClientFirst =
    "000102030405060708090a0b0c0d0e0f101112134e3b9a70"
    "7fabb68d1c650bc4d91834338ee2b7be22c32a9e32d93d66782943cba4ff625fc831ff24283c728d3f3bb32a3106f09c"
    "976ae7408c377946a0261c63d08961421e0b024b982006147fda7c850205d0701e74cc"
    "50414444494e4721";
// No nonce here, since only the first segment of a direction carries one: 48 bytes of metadata, 3
// of prefix padding, 21 of payload (5 and a tag) and 2 of suffix padding, 74 in all.
const std::string_view kClientNext =
    "2f1e209daea4d8340adfa5c9b95a0818fc031cc58d7a556ff681fc8ff2b2b04cfe0888cb22cffd559a7db24cb9967baf"
    "616263"
    "63ba948559c13577e58ce9e62208f656fb46be191c"
    "0102";
// Nonce and metadata only, 72 bytes: an empty payload adds no tag of its own.
const std::string_view kServerFirst =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3daa96009"
    "dc88ab347d800d4042a2a8ef7929ea3c3fba8e8f3b3260715d8e01f9b2f350388762a215fd88f38ade4808400edae5bb";

Metadata Open(uint32_t seq = 0) {
  return Metadata{.type = kOpenSessionRequest, .timestamp = kMinute, .session_id = 0x01020304, .seq = seq};
}
// The payload and padding lengths stay unset here; the sealer fills them in, as the decoded
// prefix_len of 3 shows further down.
Metadata Data() {
  return Metadata{.type = kDataClientToServer, .timestamp = kMinute, .session_id = 0x01020304, .seq = 1,
                  .window = 4096};
}

TEST(MieruSegments, ClientAndServerSegmentsMatchTheVectors) {
  std::vector<std::byte> wire;
  // The sealer keeps its nonce state between calls, so both client segments must come from this
  // one object and in this order. The nonce passed in already contains alice's hint.
  StreamSealer client(AliceKey(), Fixed<kNonceSize>("000102030405060708090a0b0c0d0e0f101112134e3b9a70"));
  client.Append(Open(), HexBytes(kRequest), {}, HexBytes("50414444494e4721"), wire);
  EXPECT_EQ(HexText(wire), kClientFirst);
  wire.clear();
  const std::string_view hello = "hello";
  // After the metadata come payload, prefix padding and suffix padding. Append adds to the end of
  // `wire`, hence the clear before each comparison.
  client.Append(Data(), std::as_bytes(std::span(hello)), HexBytes("616263"), HexBytes("0102"), wire);
  EXPECT_EQ(HexText(wire), kClientNext);

  wire.clear();
  // The server seals with the same key as the client but starts from a nonce of its own.
  StreamSealer server(AliceKey(), Fixed<kNonceSize>("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3daa96009"));
  server.Append(Metadata{.type = kOpenSessionResponse, .timestamp = kMinute, .session_id = 0x01020304}, {}, {}, {},
                wire);
  EXPECT_EQ(HexText(wire), kServerFirst);
}

TEST(MieruSegments, ReceiverFindsTheKeyAndReadsSegmentsInTurn) {
  const Hash other = HashedPassword("bob", "builder");
  // Bob's three keys go first, so the opener has to get past keys that fail before it reaches one
  // of alice's.
  std::vector<Key> candidates;
  for (const auto& k : CandidateKeys(other, kNowMs)) candidates.push_back(k);
  for (const auto& k : CandidateKeys(HashedPassword("alice", "wonderland"), kNowMs)) candidates.push_back(k);
  StreamOpener server(candidates);

  auto wire = HexBytes(std::string(kClientFirst) + std::string(kClientNext));
  // Every cut short of the whole first segment asks for more and changes nothing.
  for (size_t cut : {size_t{0}, size_t{24}, size_t{71}, size_t{72}, size_t{114}}) {
    // The cuts sit at the edges of the layout: nothing, the nonce alone, one byte short of the
    // metadata's end at 72, the metadata without its payload, and one byte short of the full 115.
    // Each call starts again from byte 0, which works only if the earlier ones left the opener
    // untouched.
    auto step = server.Decode(std::span(wire).first(cut), kMinute);
    EXPECT_EQ(step.status, StreamOpener::Step::kNeedMore) << cut;
  }
  auto first = server.Decode(wire, kMinute);
  ASSERT_EQ(first.status, StreamOpener::Step::kSegment) << first.err.Message();
  EXPECT_EQ(first.consumed, 115u);
  EXPECT_EQ(server.KeyIndex(), 4u);  // alice's current slot
  EXPECT_EQ(first.segment.meta.type, kOpenSessionRequest);
  EXPECT_EQ(first.segment.meta.session_id, 0x01020304u);
  EXPECT_EQ(HexText(first.segment.payload), kRequest);

  // This segment has no nonce, so it opens only with the key and nonce state kept from the first
  // one. The caller must skip exactly `consumed` bytes.
  auto next = server.Decode(std::span(wire).subspan(first.consumed), kMinute);
  ASSERT_EQ(next.status, StreamOpener::Step::kSegment) << next.err.Message();
  EXPECT_EQ(next.consumed, 74u);
  EXPECT_EQ(next.segment.meta.type, kDataClientToServer);
  EXPECT_EQ(next.segment.meta.window, 4096);
  EXPECT_EQ(next.segment.meta.prefix_len, 3);
  EXPECT_EQ(HexText(next.segment.payload), "68656c6c6f");
}

TEST(MieruSegments, ReceiverRefusals) {
  // Seals with alice's real key, so a segment that breaks a rule still authenticates and the
  // refusal comes from the rule itself.
  auto sealed = [](Metadata m, size_t payload) {
    std::vector<std::byte> wire;
    StreamSealer s(AliceKey(), Nonce{});
    s.Append(m, std::vector<std::byte>(payload), {}, {}, wire);
    return wire;
  };
  Metadata unknown = Open();
  unknown.type = 12;
  Metadata old = Open();
  old.timestamp = kMinute - 2;
  struct Case {
    std::string name;
    std::vector<std::byte> wire;
    // True when no candidate key opens the metadata, false when a segment opens but its content is
    // refused.
    bool auth_failed;
  } cases[] = {
      {"another user's key", HexBytes(kClientFirst), true},
      {"unknown type", sealed(unknown, 0), false},
      {"timestamp two minutes off", sealed(old, 0), false},
      {"session payload over 1024 bytes", sealed(Open(), 1025), false},
  };
  // Only bob's keys for the first case; alice's for the others.
  for (const auto& c : cases) {
    // The expected result also picks the keys: a new case with auth_failed set is tried with bob's
    // keys only.
    const Hash user = c.auth_failed ? HashedPassword("bob", "builder") : HashedPassword("alice", "wonderland");
    auto keys = CandidateKeys(user, kNowMs);
    // A fresh opener for each case, since one that has accepted a segment keeps its key and nonce
    // state.
    StreamOpener opener({keys.begin(), keys.end()});
    auto step = opener.Decode(c.wire, kMinute);
    EXPECT_EQ(step.status, StreamOpener::Step::kError) << c.name;
    EXPECT_EQ(step.auth_failed, c.auth_failed) << c.name;
  }
}

TEST(MieruSegments, LowEntropyPayloadsAreReadAndSent) {
  // `extracted` is the length of the body in bytes, not of its spread form on the wire.
  auto meta = [](uint8_t mode, uint32_t half_mask, uint8_t rotation, size_t extracted) {
    return Metadata{.type = kDataClientToServerLowEntropy, .low_entropy_mode = mode, .half_mask = half_mask,
                    .extracted_len = static_cast<uint16_t>(extracted), .rotation = rotation};
  };
  // The half mask is repeated to cover an 8-byte chunk, and its set bits mark where the body's
  // bits go. 0x0f0f0f0f takes the low half of each byte, so 01 02 .. 08 gives 12345678, four bytes
  // per chunk. With rotation 7 the mask turns right by 7 more bits at each chunk: the second uses
  // 1e in every byte, the third 3c. Nine bytes need three chunks, and the last body byte, 99, sits
  // at the low end of the third as 2424.
  const struct {
    Metadata m;
    std::string_view encoded;
    std::string_view body;  // empty: refused
  } cases[] = {
      {meta(1, 0x0f0f0f0f, 0, 4), "0102030405060708", "12345678"},
      {meta(1, 0x0f0f0f0f, 0, 4), "f1f2f3f4f5f6f7f8", "12345678"},
      {meta(1, 0x0f0f0f0f, 7, 9), "0001020304050607 10121416181a1c1e 0000000000002424", "0123456789abcdef99"},
      {meta(2, 0x000fffff, 48, 9), "fff01234fff56789 ffffd5e7ffef7ccf", "0123456789abcdef99"},
      // Padding bits that disagree within a chunk, or with chunk 0's.
      {meta(1, 0x0f0f0f0f, 0, 4), "1102030405060708", ""},
      {meta(1, 0x0f0f0f0f, 0, 8), "0102030405060708 f1f2f3f4f5f6f7f8", ""},
      // One chunk short of what the extracted length needs.
      {meta(1, 0x0f0f0f0f, 0, 5), "0102030405060708", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeLowEntropy(HexBytes(c.encoded), c.m);
    if (c.body.empty()) {
      EXPECT_FALSE(got) << c.encoded;
    } else {
      ASSERT_TRUE(got) << c.encoded;
      EXPECT_EQ(HexText(*got), c.body);
      // Sending spreads the body back to the same bytes, with the padding bit chunk 0 shows.
      const std::string encoded = [&] {
        std::string e(c.encoded);
        std::erase(e, ' ');
        return e;
      }();
      // Works because the top four bits lie outside the mask in chunk 0 of every accepted case, so
      // the first hex digit is pure padding. A new case whose mask covers those bits would need
      // another way to tell.
      const bool pad = c.encoded.front() == 'f';
      EXPECT_EQ(HexText(EncodeLowEntropy(HexBytes(c.body), c.m, pad)), encoded);
    }
  }
  // The mask is random, so only its number of set bits can be checked: 16, 20, 24 and 28 for modes
  // 1 to 4. Doubled over a chunk, that is 4, 5, 6 and 7 body bytes out of 8.
  for (uint8_t mode = 1; mode <= 4; ++mode) {
    EXPECT_EQ(std::popcount(RandomHalfMask(mode)), 12 + 4 * mode) << int(mode);
  }

  // A new connection whose open carries nothing, then "hello low entropy" as type 10, mode 1.
  const auto wire = HexBytes(
      "303132333435363738393a3b3c3d3e3f4041424377d32f90"
      "876547a50e8674fb89b7426a9dd2652c55d02dcee35c0634fec18e13880efb28ff4e1f9d98628da362c41ba6d05b9882"
      "f3b08913b3f59ade706ebdd5147eac45aacfa2a3dfa1159971ace6c3d10df92b8e5369abd462f8f160fad445a2f9622e"
      "201332003123321002204002260406268844488c0404848400090118010800900000000000001031"
      "f8218d2782a95582cf40fb81ddbf943c");
  StreamOpener server({AliceKey()});
  auto open = server.Decode(wire, kMinute);
  ASSERT_EQ(open.status, StreamOpener::Step::kSegment) << open.err.Message();
  EXPECT_EQ(open.consumed, 72u);
  auto data = server.Decode(std::span(wire).subspan(open.consumed), kMinute);
  ASSERT_EQ(data.status, StreamOpener::Step::kSegment) << data.err.Message();
  // 48 bytes of metadata, 40 of spread payload and a 16-byte tag: 17 body bytes at 4 per chunk
  // take 5 chunks of 8.
  EXPECT_EQ(data.consumed, 104u);
  EXPECT_EQ(data.segment.meta.type, kDataClientToServerLowEntropy);
  EXPECT_EQ(data.segment.meta.half_mask, 0x33333333u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.segment.payload.data()), data.segment.payload.size()),
            "hello low entropy");

  // The client's side of the same: both segments byte for byte.
  StreamSealer client(AliceKey(), Fixed<kNonceSize>("303132333435363738393a3b3c3d3e3f4041424377d32f90"));
  std::vector<std::byte> sent;
  client.Append({.type = kOpenSessionRequest, .timestamp = kMinute, .session_id = 0x11223344}, {}, {}, {}, sent);
  const std::string hello = "hello low entropy";
  // Mask and rotation are given outright, not drawn at random, so that the output can be compared
  // with the vector.
  client.Append({.type = kDataClientToServerLowEntropy,
                 .timestamp = kMinute,
                 .session_id = 0x11223344,
                 .seq = 1,
                 .window = 4096,
                 .low_entropy_mode = 1,
                 .half_mask = 0x33333333,
                 .rotation = 3},
                std::as_bytes(std::span(hello)), {}, {}, sent);
  EXPECT_EQ(HexText(sent), HexText(wire));
}

// One open request per datagram, metadata and payload under the datagram's one nonce; the
// receiver takes a datagram only when its lengths add up exactly.
TEST(MieruDatagrams, SealedAndOpenedAsTheVectorSays) {
  // Laid out as a first stream segment is: 24 bytes of nonce, 48 of metadata, 35 of payload and 4
  // of suffix padding, 111 in all.
  const std::string_view kDatagram =
      "55555555555555555555555555555555555555557db6b85e"
      "0aa515e31affe5e650d9582689884d125d658cd4b250c5ca1d3c95c31aa7940aadc49cbf6a077cfa524579989c0998a8"
      "0da41450438e8a9e28fa3148ffe9217b2a603701b2643bcd90866c81b4e3bf0bbead61"
      "00112233";
  const Nonce nonce = Fixed<kNonceSize>("55555555555555555555555555555555555555557db6b85e");
  const auto sealed = SealDatagram(AliceKey(), nonce,
                                   Metadata{.type = kOpenSessionRequest, .timestamp = kMinute, .session_id = 0x0a0b0c0d},
                                   HexBytes(kRequest), {}, HexBytes("00112233"));
  EXPECT_EQ(HexText(sealed), kDatagram);

  const Key wrong = KeyFor(HashedPassword("alice", "looking glass"), SlotOf(kNowMs));
  // The wrong key stands first, so a result of 1 shows that the search goes on after a failure and
  // reports the position in this list.
  const std::vector<Key> keys{wrong, AliceKey()};
  auto opened = OpenDatagram(keys, HexBytes(kDatagram), kMinute);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key, 1u);
  EXPECT_EQ(opened->segment.meta.session_id, 0x0a0b0c0du);
  EXPECT_EQ(opened->segment.meta.suffix_len, 4);
  EXPECT_EQ(HexText(opened->segment.payload), kRequest);

  const std::string full(kDatagram);
  // Two hex digits make a byte, so the substr positions are doubled: 2 * 71 leaves one byte less
  // than nonce and metadata need, and 2 * 80 reaches into the sealed payload, which begins at byte
  // 72.
  const struct {
    std::string name;
    std::string hex;
    uint32_t minute;
  } dropped[] = {
      {"one byte more", full + "00", kMinute},
      {"one byte short", full.substr(0, full.size() - 2), kMinute},
      {"shorter than nonce and metadata", full.substr(0, 2 * 71), kMinute},
      {"two minutes late", full, kMinute + 2},
      {"payload bit flipped", full.substr(0, 2 * 80) + "ff" + full.substr(2 * 81), kMinute},
  };
  // The right key is in the list for each of these, so the change to the datagram or the clock is
  // what gets it dropped.
  for (const auto& d : dropped) EXPECT_FALSE(OpenDatagram(keys, HexBytes(d.hex), d.minute)) << d.name;
  // The datagram is intact and on time here; it is dropped because no key in the list opens it.
  EXPECT_FALSE(OpenDatagram(std::span(&wrong, 1), HexBytes(kDatagram), kMinute));
}

}  // namespace
}  // namespace ferrox::transport::mieru
