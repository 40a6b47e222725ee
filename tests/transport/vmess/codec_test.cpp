// The VMess codec against the format's vectors (keys, KDF, both header forms, the response, body
// chunks), and round trips through our own sealers and openers for every security and option set.
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "transport/mux/mux_support.hpp"
#include "common/net/tcp_conn.hpp"
#include "common/net/tcp_listener.hpp"
#include "support/co_run.hpp"
#include "transport/vmess/body.hpp"
#include "transport/vmess/client.hpp"
#include "transport/vmess/header.hpp"
#include "transport/vmess/server.hpp"

namespace ferrox::transport::vmess {
namespace {

// Spaces are dropped first, so the vectors in this file can be grouped by field.
std::vector<uint8_t> H(std::string_view hex) {
  std::string clean;
  for (char c : hex) {
    if (c != ' ') clean.push_back(c);
  }
  auto b = mux::testing_mux::Hex(clean);
  return {reinterpret_cast<const uint8_t*>(b.data()), reinterpret_cast<const uint8_t*>(b.data()) + b.size()};
}
template <typename T>
std::vector<uint8_t> V(const T& bytes) {
  return {bytes.begin(), bytes.end()};
}
// The text must not hold more than sixteen bytes, as the copy has no bound of its own; a shorter
// one leaves zeros at the end.
Bytes16 B16(std::string_view hex) {
  Bytes16 out{};
  auto v = H(hex);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

const Bytes16 kId = UserID("b831381d-6324-4d53-ad4f-8cda48b30811");
// A fixed time handed to the sealers and ciphers in place of the clock, which keeps their output
// equal to the recorded bytes.
constexpr int64_t kTime = 1700000000;

// The request whose encoding is kPlain. Fields and bytes have to change together, and the sealed
// vectors further down depend on both.
RequestHeader VectorRequest() {
  RequestHeader h;
  h.body_iv = B16("000102030405060708090a0b0c0d0e0f");
  h.body_key = B16("101112131415161718191a1b1c1d1e1f");
  h.response_v = 0x5a;
  // Together these three give the option byte 0d at offset 34 of kPlain.
  h.options = kOptionChunkStream | kOptionChunkMasking | kOptionGlobalPadding;
  h.security = kSecurityAes128Gcm;
  h.destination = common::net::Addr::Tcp({common::net::IPAddr::V4(192, 0, 2, 10), 443});
  return h;
}
// Offsets that later tests index: IV at 1, key at 17, V at 33, options at 34, padding length and
// security sharing byte 35, command at 37, port at 38, address type at 40. In 0x23 the high half
// is the two padding bytes aabb, the low half the security. The checksum fills the last four of
// the 51 bytes.
const std::vector<uint8_t> kPlain = H(
    "01 000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f 5a 0d 23 00 01 01bb 01 c000020a aabb "
    "6208d857");

TEST(VmessCodec, KeysAndKdfMatchTheVectors) {
  const Bytes16 cmd = CmdKey(kId);
  // Alter IDs form a chain: the second is made by feeding the first back in, as the "alter #2"
  // case does.
  const Bytes16 alter1 = NextAlterID(kId);
  struct Case {
    const char* what;
    std::vector<uint8_t> got;
    const char* want;
  } cases[] = {
      {"id", V(kId), "b831381d63244d53ad4f8cda48b30811"},
      {"cmdKey", V(cmd), "b50d916ac0cec067981af8e5f38a758f"},
      {"auth-ID key", V(AuthIDKey(cmd)), "1415ba74ca8b3d041a8f583fb4116315"},
      {"alter #1", V(alter1), "5a07183412d5980a72ac845d5568d17d"},
      {"alter #2", V(NextAlterID(alter1)), "b5f0dba2de16aea1087efdbaa0aac7a3"},
      {"non-UUID", V(UserID("alice")), "ec61d669fc85586ba097822a49b51e7e"},
      {"KDF()", V(Kdf(cmd, {})), "1e3858c2acb5e5338a1569aac055c295a0c0e2738b2d941c4bf461cdc363efb4"},
      {"KDF(auth)", V(Kdf(cmd, {View("AES Auth ID Encryption")})),
       "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7"},
  };
  // The auth-ID key is the first half of the 32-byte "KDF(auth)" output; both begin with 1415ba74
  // and agree for sixteen bytes.
  for (const auto& c : cases) EXPECT_EQ(c.got, H(c.want)) << c.what;
}

TEST(VmessCodec, AeadRequestSealsAndOpensTheVector) {
  // The padding is an argument, so the test can supply aabb and compare the whole encoding.
  EXPECT_EQ(EncodeRequest(VectorRequest(), H("aabb")), kPlain);
  const Bytes16 cmd = CmdKey(kId);
  const AesBlock auth_key(AuthIDKey(cmd));
  const Bytes16 auth = MakeAuthID(auth_key, kTime, H("01020304"));
  EXPECT_EQ(V(auth), H("4774fe5cc901ea4f81f2159909767a36"));
  const auto nonce = H("a0a1a2a3a4a5a6a7");
  // The sealed form is 16 bytes of auth ID, 18 of length (two plus a 16-byte tag), 8 of nonce,
  // then the 51-byte header with its own tag: 109 in all. The offsets 16 and 42 used below come
  // from this layout.
  const auto wire = SealAeadRequest(cmd, auth, nonce, kPlain);
  EXPECT_EQ(wire, H("4774fe5cc901ea4f81f2159909767a36 6322c6cd215d382f1023fdeb3d32dbc85a06 a0a1a2a3a4a5a6a7 "
                    "62f5e4542e3928912665ad15c2e4d26beb1cc6844cfdb411b2c7961a5934d7c24c48868d9f69f82b"
                    "84916847bfcd9e497c4e042117093490a6843b6ba7a2598e913da9"));

  // The server's way back: time from the auth ID, then length, then header.
  EXPECT_EQ(OpenAuthID(auth_key, auth), kTime);
  // Under another user's key the auth ID yields no time at all, instead of a wrong one.
  EXPECT_EQ(OpenAuthID(AesBlock(AuthIDKey(CmdKey(UserID("alice")))), auth), std::nullopt);
  // Work on a copy, because opening overwrites the sealed bytes and wire is needed again for the
  // damaged case.
  auto bytes = wire;
  auto len = OpenAeadRequestLength(cmd, auth, nonce, std::span(bytes).subspan(16, 18));
  ASSERT_TRUE(len.has_value());
  EXPECT_EQ(*len, kPlain.size());
  auto sealed = std::span(bytes).subspan(42);
  // A returned error converts to true, so false means the header opened. Its plaintext now stands
  // at the front of sealed, and first(*len) cuts off the tag behind it.
  ASSERT_FALSE(OpenAeadRequest(cmd, auth, nonce, sealed));
  auto h = DecodeRequest(sealed.first(*len));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->destination.String(), "192.0.2.10:443");
  EXPECT_EQ(h->security, kSecurityAes128Gcm);
  EXPECT_EQ(h->body_key, VectorRequest().body_key);

  // One flipped bit anywhere in the sealed header fails it.
  bytes = wire;
  // Offset 60 is 18 bytes into the sealed header, which starts at 42. The fresh assignment from
  // wire matters: the earlier open has already replaced these bytes with plaintext.
  bytes[60] ^= 1;
  EXPECT_TRUE(OpenAeadRequest(cmd, auth, nonce, std::span(bytes).subspan(42)));
}

TEST(VmessCodec, ResponsesMatchTheVectors) {
  const RequestHeader req = VectorRequest();
  // The flag picks the derivation: false for the AEAD form, true for the legacy one. The same
  // request gives unrelated keys in the two.
  const BodyKeys aead = ResponseKeys(req, false);
  EXPECT_EQ(V(aead.key), H("fc2e2c73072bfa2bda03ff9307472deb"));
  EXPECT_EQ(V(aead.iv), H("be45cb2605bf36bebde684841a28f0fd"));
  auto wire = SealAeadResponse(aead, 0x5a);
  EXPECT_EQ(wire, H("9bdfb1639712b6a6348d0087b8d1af379ecf 68afb5ebda5d6e4dc9c0f1e136aaf13fa36c72e1"));
  auto len = OpenAeadResponseLength(aead, std::span(wire).first(18));
  ASSERT_TRUE(len.has_value());
  // The length counts the response header without its tag, so the 38 bytes on the wire are 18 for
  // the sealed length and 4 + 16 for the header.
  EXPECT_EQ(*len, 4u);
  // Keeps the sealed bytes intact for the mismatch check, whatever the first open leaves in wire.
  auto copy = wire;
  EXPECT_FALSE(OpenAeadResponse(aead, 0x5a, std::span(wire).subspan(18)));
  // The bytes still authenticate here; the failure comes from comparing V, and it has an error of
  // its own so that callers can tell it from a bad tag.
  EXPECT_TRUE(OpenAeadResponse(aead, 0x5b, std::span(copy).subspan(18)).Is(ErrResponseMismatch()));

  const BodyKeys legacy = ResponseKeys(req, true);
  EXPECT_EQ(V(legacy.key), H("1bf42e241816ba29ff5f307bb1bc1d16"));
  EXPECT_EQ(V(legacy.iv), H("1ac1ef01e96caf1be0d329331a4fc2a8"));
}

TEST(VmessCodec, LegacyRequestMatchesTheVector) {
  EXPECT_EQ(V(LegacyAuth(kId, kTime)), H("cb4c98431253a6f41d16adc57e6d3550"));
  EXPECT_EQ(V(LegacyAuth(NextAlterID(kId), kTime)), H("56e8c2bc23bffa8fcc79da1aea97bcaa"));
  EXPECT_EQ(V(LegacyHeaderIV(kTime)), H("7a29d7bdc972aaefb1f54e5205589e78"));
  auto enc = kPlain;
  // The last argument is the direction, true to encrypt. Apply works in place, and a new cipher
  // object is made for the way back so that it starts from the same IV.
  LegacyHeaderCipher(CmdKey(kId), kTime, true).Apply(enc);
  EXPECT_EQ(enc, H("18f036e9be34286ce571390b9e2b86b06695bd191c0d89bf2f3eed1acc9fc9fdf1769c4f2a8c440d2474a41e5ef34d83e1e30a"));
  LegacyHeaderCipher(CmdKey(kId), kTime, false).Apply(enc);
  EXPECT_EQ(enc, kPlain);
}

TEST(VmessCodec, RequestSizesAndRefusals) {
  RequestHeader mux = VectorRequest();
  mux.command = Command::kMux;
  const auto plain = EncodeRequest(mux, {});
  // A mux request ends after its command: 38 bytes and the checksum, with no port or address. No
  // padding was given, so byte 35 is 03 rather than 23.
  EXPECT_EQ(plain, H("01 000102030405060708090a0b0c0d0e0f 101112131415161718191a1b1c1d1e1f 5a 0d 03 00 03 5e59ded7"));
  EXPECT_EQ(RequestSize(plain).value(), plain.size());
  // RequestSize answers how many bytes are needed before more can be said. With 40 bytes the
  // address type at offset 40 is still out of reach, so it asks for 41; once that is present the
  // full size of 51 can be worked out.
  EXPECT_EQ(RequestSize(ByteView(kPlain).first(40)).value(), 41u);
  EXPECT_EQ(RequestSize(kPlain).value(), kPlain.size());

  RequestHeader named = VectorRequest();
  named.destination = common::net::Addr("tcp", "example.com", 80);
  auto n = EncodeRequest(named, {});
  // A name needs one step more: its type is at offset 40 and its length at 41, so 41 bytes in hand
  // lead to a request for 42.
  EXPECT_EQ(RequestSize(ByteView(n).first(41)).value(), 42u);
  EXPECT_EQ(DecodeRequest(n)->destination.String(), "example.com:80");

  // Each of these edits makes the header unacceptable.
  struct Edit {
    const char* what;
    size_t at;
    uint8_t value;
  } edits[] = {
      {"command 0", 37, 0}, {"command 4", 37, 4},   {"address type 4", 40, 4},
      {"security auto", 35, 0x22}, {"security zero", 35, 0x26}, {"security 15", 35, 0x2f},
      {"checksum", 50, 0},  {"length-sealing for none", 34, 0x15},
  };
  for (const auto& e : edits) {
    auto bad = kPlain;
    bad[e.at] = e.value;
    if (e.at != 50) {  // keep the checksum right so that only the field is wrong
      // The checksum covers everything before itself, 47 bytes here, and is stored high byte
      // first.
      const uint32_t f = Fnv1a(ByteView(bad).first(bad.size() - 4));
      for (int i = 0; i < 4; ++i) bad[bad.size() - 4 + i] = static_cast<uint8_t>(f >> (24 - 8 * i));
    }
    if (e.at == 34) bad[35] = 0x25;
    EXPECT_FALSE(DecodeRequest(bad).has_value()) << e.what;
  }
}

TEST(VmessCodec, ChunksMatchTheVectors) {
  const RequestHeader req = VectorRequest();
  struct Case {
    uint8_t security;
    const char* chunk0;  // length field, payload and tag (padding follows, 8 bytes)
  } cases[] = {
      {kSecurityAes128Gcm, "195b c76e58df1d1b6686ac14fce9bcc0f768b9c8beb10f"},
      {kSecurityChacha20Poly1305, "195b 8aa8b3dd9185f30769fd06639baa587ae610a3c4d5"},
  };
  for (const auto& c : cases) {
    BodyParams p{c.security, req.options, {req.body_key, req.body_iv}};
    ChunkSealer sealer(p);
    std::vector<uint8_t> out;
    sealer.Seal(View("hello"), out);
    const auto want = H(c.chunk0);
    // Two bytes of length, five of payload and a 16-byte tag make 23; the masked length also
    // accounts for 8 bytes of padding, so the chunk is 31 long. The padding's content is not
    // compared.
    ASSERT_EQ(out.size(), want.size() + 8);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + want.size()), want);

    // The opener takes the vector's own bytes (zero padding) and then the end chunk.
    auto wire = want;
    // Eight zero bytes take the place of the sealer's padding. They lie behind the tag, and the
    // opener must drop them to return exactly "hello".
    wire.resize(wire.size() + 8);
    ChunkOpener opener(p);
    auto size = opener.OpenHeader(std::span(wire).first(2));
    ASSERT_TRUE(size.has_value());
    // The size from the header spans payload, tag and padding, 29 here, so it is also the distance
    // to the next chunk.
    auto data = opener.OpenBody(std::span(wire).subspan(2, *size));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), "hello");
    if (c.security == kSecurityAes128Gcm) {
      // An end chunk is an empty payload: a 16-byte tag and, in this position, five bytes of
      // padding. It opens only as the second chunk of the same opener, whose state has moved on
      // with the first.
      auto end = H("c665 6334ec174d7c6cd918a0ee0a87d3d8a9 0000000000");
      auto esize = opener.OpenHeader(std::span(end).first(2));
      ASSERT_TRUE(esize.has_value());
      auto edata = opener.OpenBody(std::span(end).subspan(2, *esize));
      ASSERT_TRUE(edata.has_value());
      EXPECT_TRUE(edata->empty());
    }
  }
}

// Every security with every option set the client may send: many chunks of varied sizes out and
// back, the end chunk last, and a flipped byte refused where the security protects the payload.
TEST(VmessCodec, ChunksRoundTripEverySecurityAndOptionSet) {
  const uint8_t securities[] = {kSecurityAes128Gcm, kSecurityChacha20Poly1305, kSecurityNone, kSecurityAes128Cfb};
  const uint8_t option_sets[] = {0x00, 0x01, 0x05, 0x0d, 0x15, 0x1d, 0x09};
  for (uint8_t sec : securities) {
    for (uint8_t opts : option_sets) {
      const bool aead = sec == kSecurityAes128Gcm || sec == kSecurityChacha20Poly1305;
      // Sealing the length needs an AEAD, so 0x15 and 0x1d are tried with the two AEAD securities
      // alone.
      if ((opts & kOptionAuthenticatedLength) && !aead) continue;
      BodyParams p{sec, opts, {B16("000102030405060708090a0b0c0d0e0f"), B16("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")}};
      ChunkSealer sealer(p);
      std::vector<uint8_t> wire;
      std::string sent;
      for (size_t n : {1u, 7u, 1000u, 16384u, 3u}) {
        // Each size gets its own letter (1 gives b, 7 gives h, 1000 gives m, 16384 gives e, 3
        // gives d), so lost or swapped chunks change the result.
        std::string data(n, static_cast<char>('a' + n % 26));
        sealer.Seal(View(data), wire);
        sent += data;
      }
      sealer.SealEnd(wire);
      ChunkOpener opener(p);
      std::string got;
      bool ended = false;
      // Without the chunk option there are no lengths and no end marker: the buffer is opened
      // whole and in place, and the end is set by hand.
      if (!opener.Chunked()) {
        opener.OpenRaw(wire);
        got.assign(wire.begin(), wire.end());
        ended = true;
      }
      size_t at = 0;
      // Header and body must be opened strictly in turn and in wire order, since the opener keeps
      // step with the sealer chunk by chunk.
      while (!ended && at < wire.size()) {
        auto size = opener.OpenHeader(std::span(wire).subspan(at, opener.HeaderSize()));
        ASSERT_TRUE(size.has_value()) << int(sec) << "/" << int(opts);
        at += opener.HeaderSize();
        auto data = opener.OpenBody(std::span(wire).subspan(at, *size));
        ASSERT_TRUE(data.has_value()) << int(sec) << "/" << int(opts);
        at += *size;
        if (data->empty()) ended = true;
        got.append(data->begin(), data->end());
      }
      EXPECT_TRUE(ended);
      // In the chunked case the end chunk must be the last thing on the wire, with nothing left
      // after it. The raw case leaves at zero and passes by construction.
      EXPECT_EQ(at == 0 ? wire.size() : at, wire.size());
      EXPECT_EQ(got, sent) << int(sec) << "/" << int(opts);
    }
  }
}

TEST(VmessCodec, DamagedChunksAreRefused) {
  struct Case {
    uint8_t security;
    uint8_t options;
    size_t flip;  // offset of the damaged byte
  } cases[] = {
      {kSecurityAes128Gcm, 0x05, 4},          // payload: tag fails
      {kSecurityChacha20Poly1305, 0x1d, 3},   // sealed length fails
      {kSecurityAes128Cfb, 0x05, 8},          // checksum fails
      {kSecurityAes128Gcm, 0x01, 1},          // length below the tag: refused
  };
  for (const auto& c : cases) {
    BodyParams p{c.security, c.options, {B16("000102030405060708090a0b0c0d0e0f"), B16("0f0e0d0c0b0a09080706050403020100")}};
    ChunkSealer sealer(p);
    std::vector<uint8_t> wire;
    sealer.Seal(View("some data of a chunk"), wire);
    // Here the length is overwritten instead of having a bit flipped. Option 0x01 leaves it
    // unmasked, so the opener reads exactly 5, which is less than the 16-byte tag.
    if (c.flip == 1) {
      wire[0] = 0;
      wire[1] = 5;
    } else {
      wire[c.flip] ^= 0x40;
    }
    ChunkOpener opener(p);
    auto size = opener.OpenHeader(std::span(wire).first(opener.HeaderSize()));
    // Refusal at the header is already the wanted result; damage that gets past it has to be
    // caught by OpenBody.
    if (!size) continue;
    // A damaged length could point past the buffer, and subspan does not check its bounds.
    ASSERT_LE(opener.HeaderSize() + *size, wire.size());
    EXPECT_FALSE(opener.OpenBody(std::span(wire).subspan(opener.HeaderSize(), *size)).has_value()) << int(c.security);
  }
}

// A client stream to example.com:80 over a new TCP connection to `listener`, and the server's end
// of that connection, its request still unread; nulls when the connection failed.
Task<std::pair<StreamConnPtr, net::ConnPtr>> OpenOverTcp(Executor ex, common::net::TcpListener& listener,
                                                         const Client& client) {
  // Dialing before accepting works in one coroutine because the system completes the connection
  // from the listener's backlog.
  auto carrier = co_await common::net::TcpConn::Dial(ex, listener.LocalEndpoint());
  auto accepted = co_await listener.Accept();
  // EXPECT rather than ASSERT, because the plain return inside ASSERT does not compile in a
  // coroutine.
  EXPECT_TRUE(carrier && accepted);
  if (!carrier || !accepted) co_return std::pair<StreamConnPtr, net::ConnPtr>{};
  co_return std::pair<StreamConnPtr, net::ConnPtr>{
      client.Open(*carrier, Command::kTCP, common::net::Addr("tcp", "example.com", 80)), *accepted};
}

// A stream over TCP, one large write each way, read back in pieces of every kind of size: a few
// bytes (chunks handed out in parts), about a chunk, and more than a whole batch (chunks opened
// straight into the reader's buffer, several per read). Byte-exact, ended cleanly.
TEST(VmessCodec, StreamsCarryLargeWritesToEveryReadSize) {
  // The odd 17 bytes make the length, 307217, a multiple of none of the read sizes, so a partly
  // filled last read is always involved.
  std::string payload(300 * 1024 + 17, '\0');
  // i * 131 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so that byte 0 is 0
  // and byte 256 is 1. A block delivered at the wrong place therefore shows.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 251);
  for (const char* security : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    for (size_t read_size : {size_t{3}, size_t{1000}, size_t{16 * 1024}, size_t{63 * 1024}, size_t{256 * 1024}}) {
      SCOPED_TRACE(std::string(security) + " reads of " + std::to_string(read_size));
      testing::CoRunner run;
      // Port 0 lets the system choose a free port, which the dialer then takes from LocalEndpoint.
      const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
      auto listener = *common::net::TcpListener::Listen(run.executor(), loopback);
      auto client = *Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", security, 0, {});
      auto validator =
          std::make_shared<Validator>(std::vector<User>{{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", 0}});
      auto read_all = [read_size](net::ConnPtr c) -> Task<std::string> {
        std::string got;
        std::vector<std::byte> buf(read_size);
        for (;;) {
          auto r = co_await c->Read(buf);
          // Bytes are taken before the error is looked at, so data arriving together with the end
          // of the stream still counts.
          got.append(reinterpret_cast<const char*>(buf.data()), r.n);
          if (r.err) {
            EXPECT_TRUE(r.err.IsEOF()) << r.err.Message();
            co_return got;
          }
        }
      };
      // The spawned coroutines refer to this lambda's captures, so the lambda and payload must
      // outlive them; that is why both are declared outside the coroutine passed to Run. The
      // connection is passed by value and stays alive with the frame.
      auto send = [&payload](net::ConnPtr c) -> Task<void> {
        EXPECT_FALSE((co_await c->Write(payload)).err);
        // Closing the write side is what lets read_all on the far end finish with EOF.
        c->CloseWrite();
      };
      run.Run([&]() -> Task<void> {
        auto [c, accepted] = co_await OpenOverTcp(run.executor(), *listener, *client);
        if (!c) co_return;
        // The write has to run beside the reader. ReadRequest waits for its first bytes, and
        // awaiting the whole 300 KB here could block for good once the socket buffers fill with
        // nobody reading.
        asio::co_spawn(run.executor(), send(c), asio::detached);
        auto r = co_await ReadRequest(*accepted, *validator);
        auto* req = std::get_if<Request>(&r);
        EXPECT_NE(req, nullptr);
        if (!req) co_return;
        auto s = Accept(accepted, *req);
        asio::co_spawn(run.executor(), send(s), asio::detached);
        // The client's end is read only after this side has seen EOF, so the server's own write
        // may stay pending until then; being detached, it does not hold this read up.
        EXPECT_EQ(co_await read_all(s), payload);
        EXPECT_EQ(co_await read_all(c), payload);
        c->Close();
        s->Close();
      }());
      listener->Close();
    }
  }
}

// A response header whose V is not the request's ends the client's stream with an error, and no
// body byte is handed out.
TEST(VmessCodec, ClientRefusesAResponseOfAnotherV) {
  testing::CoRunner run;
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto listener = *common::net::TcpListener::Listen(run.executor(), loopback);
  auto client = *Client::New("b831381d-6324-4d53-ad4f-8cda48b30811", "aes-128-gcm", 0, {});
  auto validator = std::make_shared<Validator>(std::vector<User>{{"u", "b831381d-6324-4d53-ad4f-8cda48b30811", 0}});
  run.Run([&]() -> Task<void> {
    auto [c, accepted] = co_await OpenOverTcp(run.executor(), *listener, *client);
    if (!c) co_return;
    // This write brings the request to the server; without it the ReadRequest below would have
    // nothing to read.
    EXPECT_FALSE((co_await c->Write("hello")).err);
    // What the server side does, with the wrong V: the request read, the answer sealed.
    auto r = co_await ReadRequest(*accepted, *validator);
    auto* req = std::get_if<Request>(&r);
    EXPECT_NE(req, nullptr);
    if (!req) co_return;
    // Must come before Accept, which takes the request used for the answer. The body key and IV
    // are untouched, so the response header still opens and V is all that differs.
    req->header.response_v ^= 1;
    auto answer = Accept(accepted, *req);
    EXPECT_FALSE((co_await answer->Write("body")).err);
    std::array<std::byte, 16> buf;
    auto got = co_await c->Read(buf);
    // The body was sent along with the bad header, so a count of zero shows that it was held back
    // and not merely late.
    EXPECT_EQ(got.n, 0u);
    EXPECT_TRUE(got.err.Is(ErrResponseMismatch())) << got.err.Message();
    c->Close();
    answer->Close();
  }());
  listener->Close();
}

}  // namespace
}  // namespace ferrox::transport::vmess
