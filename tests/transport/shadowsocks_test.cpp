// The Shadowsocks codecs between our own two ends, and their primitives against published
// vectors: the methods no peer on this machine speaks are checked here.
#include <gcrypt.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/frame/aead.hpp"
#include "common/frame/chacha.hpp"
#include "common/net/capability.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowaead/conn.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"
#include "transport/shadowsocks_support.hpp"

namespace ferrox::transport {
namespace {

using namespace testing_ss;
using namespace asio::experimental::awaitable_operators;
using ferrox::testing::CoRunner;
using shadowsocks::core::PickCipher;
namespace frame = common::frame;
namespace aead = shadowsocks::shadowaead;

// Reads two digits at a time; a lone last digit is dropped, so "0a1" gives the single byte 0a.
// std::stoi throws when a pair does not start with a hex digit.
std::vector<std::byte> Hex(std::string_view hex) {
  std::vector<std::byte> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::byte(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string ToHex(std::span<const std::byte> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", static_cast<unsigned>(c));
  return s;
}
// Counts up from `from` and wraps past 0xff: Seq(0x80, 32) is 80 to 9f. Calls with equal arguments
// give equal bytes, which lets tests build the same key twice.
std::vector<std::byte> Seq(uint8_t from, size_t n) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(from + i);
  return out;
}

// ---- primitives ----

TEST(ShadowsocksPrimitives, ChaChaBlockMatchesPublishedVectors) {
  std::array<std::byte, 64> out;
  // RFC 8439 2.3.2: 20 rounds.
  auto key = Seq(0, 32);
  auto nonce = Hex("000000090000004a00000000");
  // The arguments are rounds, key, block counter, nonce and output. The result is the raw
  // keystream block, so nothing needs to be encrypted to compare it.
  frame::ChaChaBlock(20, std::span<const std::byte, 32>(key.data(), 32), 1, std::span<const std::byte, 12>(nonce.data(), 12), out);
  EXPECT_EQ(ToHex(std::span(out).first(16)), "10f1e7e4d13b5915500fdd1fa32071c4");
  // 20 and 8 rounds over the all-zero key and nonce (the ChaCha test-vector set, TC1).
  std::vector<std::byte> zero(32);
  frame::ChaChaBlock(20, std::span<const std::byte, 32>(zero.data(), 32), 0, std::span<const std::byte, 12>(zero.data(), 12), out);
  EXPECT_EQ(ToHex(std::span(out).first(16)), "76b8e0ada0f13d90405d6ae55386bd28");
  // Same key, nonce and counter as the call before with only the round count changed, so an
  // implementation that ignored the count would fail here.
  frame::ChaChaBlock(8, std::span<const std::byte, 32>(zero.data(), 32), 0, std::span<const std::byte, 12>(zero.data(), 12), out);
  EXPECT_EQ(ToHex(std::span(out).first(32)), "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e");
}

TEST(ShadowsocksPrimitives, OurChachaPolyConstructionIsRfc8439) {
  // RFC 8439 2.8.2 run through our construction with 20 rounds: the same code seals ChaCha8.
  const std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  auto key = Seq(0x80, 32);
  auto nonce = Hex("070000004041424344454647");
  auto aad = Hex("50515253c0c1c2c3c4c5c6c7");
  // Seal works in place: the text occupies the front and the last 16 bytes are room for the tag.
  std::vector<std::byte> buf(text.size() + frame::kTagSize);
  std::memcpy(buf.data(), text.data(), text.size());
  auto ours = frame::NewChachaRoundsPoly1305(20, std::span<const std::byte, 32>(key.data(), 32));
  ours->Seal(nonce, buf, text.size(), aad);
  EXPECT_EQ(ToHex(std::span(buf).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  // The tag is computed over the whole ciphertext and the associated data, so it also vouches for
  // the ciphertext bytes that the line above leaves out.
  EXPECT_EQ(ToHex(std::span(buf).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_TRUE(ours->Open(nonce, buf, aad));
  EXPECT_EQ(ferrox::testing::Text(std::span(buf).first(text.size())), text);
}

TEST(ShadowsocksPrimitives, AesGcmSivMatchesRfc8452) {
  auto key = Hex("01000000000000000000000000000000");
  auto nonce = Hex("030000000000000000000000");
  auto siv = *frame::NewAesGcmSiv(key);
  // With an empty message the buffer is nothing but the tag.
  std::vector<std::byte> empty(16);
  siv->Seal(nonce, empty, 0);
  EXPECT_EQ(ToHex(empty), "dc20e2d83f25705bb49e439eca56de25");
  auto eight = Hex("0100000000000000");
  // Eight bytes of message grow to 24, so the expected hex holds 8 bytes of ciphertext followed by
  // the 16-byte tag.
  eight.resize(8 + 16);
  siv->Seal(nonce, eight, 8);
  EXPECT_EQ(ToHex(eight), "b5d839330ac7b786578782fff6013b815b287c22493a364c");
  EXPECT_TRUE(siv->Open(nonce, eight));
  eight[3] ^= std::byte{1};
  EXPECT_FALSE(siv->Open(nonce, eight));
}

TEST(ShadowsocksPrimitives, AesCcmAgreesWithASecondImplementation) {
  // No published vector uses a 12-byte nonce with a 16-byte tag: libgcrypt's CCM is the witness.
  for (size_t key_size : {16, 24, 32}) {
    auto key = Seq(7, key_size);
    auto nonce = Seq(40, 12);
    auto plain = RandomPayload(1000, 5);
    std::vector<std::byte> ours(plain);
    ours.resize(plain.size() + 16);
    (*frame::NewAesCcm(key))->Seal(nonce, ours, plain.size());

    gcry_cipher_hd_t h;
    int algo = key_size == 16 ? GCRY_CIPHER_AES128 : key_size == 24 ? GCRY_CIPHER_AES192 : GCRY_CIPHER_AES256;
    ASSERT_EQ(gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_CCM, 0), 0u);
    gcry_cipher_setkey(h, key.data(), key.size());
    gcry_cipher_setiv(h, nonce.data(), nonce.size());
    // CCM mixes the lengths into its first block, so libgcrypt has to be told them before any
    // data: message, associated data, tag. The call comes after the nonce is set and before
    // encryption.
    uint64_t params[3] = {plain.size(), 0, 16};
    gcry_cipher_ctl(h, GCRYCTL_SET_CCM_LENGTHS, params, sizeof params);
    std::vector<std::byte> theirs(plain.size() + 16);
    gcry_cipher_encrypt(h, theirs.data(), plain.size(), plain.data(), plain.size());
    // Written straight after the ciphertext to match the layout our Seal produces, so both buffers
    // can be compared whole.
    gcry_cipher_gettag(h, theirs.data() + plain.size(), 16);
    gcry_cipher_close(h);
    EXPECT_EQ(ToHex(ours), ToHex(theirs)) << key_size;
  }
}

// Sealing from another buffer and opening into another buffer give what the in-place forms give,
// for every back end, with and without associated data; a damaged frame still fails to open.
TEST(ShadowsocksPrimitives, OutOfPlaceSealAndOpenMatchInPlace) {
  for (const char* name : {"aes-128-gcm", "aes-256-gcm", "aes-128-ccm", "aes-128-gcm-siv", "chacha20-poly1305",
                           "xchacha20-poly1305", "chacha8-poly1305"}) {
    const frame::AeadMethod* m = frame::FindAead(name);
    ASSERT_NE(m, nullptr) << name;
    // Two objects with the same key: `a` works only in place and `b` only between buffers, so
    // nothing one of them keeps from a call can help the other to the right answer.
    auto a = m->make(Seq(3, m->key_size));
    auto b = m->make(Seq(3, m->key_size));
    const auto nonce = Seq(90, m->nonce_size);
    for (size_t size : {0, 1, 5000}) {
      for (const auto& aad : {std::vector<std::byte>{}, Seq(1, 13)}) {
        SCOPED_TRACE(fmt::format("{} {} bytes, {} of aad", name, size, aad.size()));
        const auto plain = RandomPayload(size, static_cast<uint32_t>(size + 1));
        std::vector<std::byte> in_place(plain);
        in_place.resize(size + frame::kTagSize);
        a->Seal(nonce, in_place, size, aad);
        std::vector<std::byte> sealed(size + frame::kTagSize);
        b->SealTo(nonce, plain, sealed, aad);
        EXPECT_EQ(ToHex(sealed), ToHex(in_place));

        // Filled with 0xee so that an OpenTo that reports success without writing its output is
        // noticed.
        std::vector<std::byte> opened(size, std::byte{0xee});
        // OpenTo gets a copy, so that `sealed` stays intact for the damaged frame made from it
        // below.
        auto frame_copy = sealed;
        ASSERT_TRUE(b->OpenTo(nonce, frame_copy, opened, aad));
        EXPECT_EQ(ToHex(opened), ToHex(plain));
        frame_copy = sealed;
        // For 5000 bytes this hits ciphertext byte 2500 and for one byte the only ciphertext byte.
        // For an empty message index 0 is already in the tag, so the index stays valid for each
        // size.
        frame_copy[size / 2] ^= std::byte{1};
        EXPECT_FALSE(b->OpenTo(nonce, frame_copy, opened, aad));
      }
    }
  }
}

TEST(ShadowsocksPrimitives, XChaCha20StreamIsHChaCha20ThenChaCha20) {
  // HChaCha20 vector (the XChaCha draft, 2.2.1), then the stream method against the composition.
  auto key = Seq(0, 32);
  auto in = Hex("000000090000004a0000000031415927");
  unsigned char sub[32];
  crypto_core_hchacha20(sub, reinterpret_cast<const unsigned char*>(in.data()), reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(sub))), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

  auto iv = Seq(0x40, 24);
  // The composition by hand: the first 16 bytes of the 24-byte IV and the key give a subkey, and
  // the last 8 bytes serve below as the nonce of plain ChaCha20 under that subkey.
  crypto_core_hchacha20(sub, reinterpret_cast<const unsigned char*>(iv.data()), reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // The buffers start as zeros, so XORing the keystream into them leaves the keystream itself.
  std::vector<std::byte> a(300), b(300);
  auto x = (*(*shadowsocks::shadowstream::Xchacha20(key))->Encrypter(iv));
  // In uneven pieces: the keystream must run on across calls.
  x->XORKeyStream(std::span(a).first(7), std::span(a).first(7));
  // The pieces are 7, 150 and 143 bytes long. The cuts at 7 and 157 both fall inside a 64-byte
  // ChaCha block, so the unused rest of a block has to be kept between calls.
  x->XORKeyStream(std::span(a).subspan(7, 150), std::span(a).subspan(7, 150));
  x->XORKeyStream(std::span(a).subspan(157), std::span(a).subspan(157));
  auto c = (*(*shadowsocks::shadowstream::ChaCha20(std::as_bytes(std::span(sub))))->Encrypter(std::span(iv).last(8)));
  c->XORKeyStream(b, b);
  EXPECT_EQ(ToHex(a), ToHex(b));
}

// ---- registry ----

TEST(ShadowsocksRegistry, PicksByNameAliasAndCase) {
  struct Case {
    const char* name;
    const char* kind;  // "aead", "stream", "dummy" or the error text
    // The derived key size, and the size of the salt (AEAD) or IV (stream) sent ahead of the data.
    // Error rows leave both at zero, and nothing reads them there.
    size_t key, prefix;
  };
  const Case cases[] = {
      {"aes-128-gcm", "aead", 16, 16},
      {"AES-128-GCM", "aead", 16, 16},
      {"aead_aes_128_gcm", "aead", 16, 16},
      {"aes-192-gcm", "aead", 24, 24},
      {"chacha20-ietf-poly1305", "aead", 32, 32},
      {"xchacha8-ietf-poly1305", "aead", 32, 32},
      {"aes-256-ccm", "aead", 32, 32},
      {"aes-128-gcm-siv", "aead", 16, 16},
      {"chacha20-ietf", "stream", 32, 12},
      {"chacha20", "stream", 32, 8},
      {"xchacha20", "stream", 32, 24},
      {"rc4-md5", "stream", 16, 16},
      {"aes-192-cfb", "stream", 24, 16},
      {"Dummy", "dummy", 0, 0},
      {"none", "cipher not supported"},
      {"", "cipher not supported"},
      {"2022-blake3-aes-128-gcm", "bad key: need 16 bytes in base64"},
  };
  for (const auto& c : cases) {
    auto got = PickCipher(c.name, {}, "");
    // Reduces each outcome to one string: the error text if the pick failed, otherwise the class
    // found by cast. Whatever is neither AEAD nor stream counts as "dummy".
    std::string kind = !got ? got.error().Message()
                       : dynamic_cast<const shadowsocks::core::AeadCipher*>(got->get())   ? "aead"
                       : dynamic_cast<const shadowsocks::core::StreamCipher*>(got->get()) ? "stream"
                                                                                          : "dummy";
    EXPECT_EQ(kind, c.kind) << c.name;
    // A failed pick holds no cipher, so a null pointer is passed instead; dynamic_cast of null is
    // null and the block is skipped.
    if (auto* a = dynamic_cast<const shadowsocks::core::AeadCipher*>(got.has_value() ? got->get() : nullptr)) {
      EXPECT_EQ(a->Key().size(), c.key) << c.name;
      EXPECT_EQ(a->SaltSize(), c.prefix) << c.name;
    }
    if (auto* s = dynamic_cast<const shadowsocks::core::StreamCipher*>(got.has_value() ? got->get() : nullptr)) {
      EXPECT_EQ(s->Key().size(), c.key) << c.name;
      EXPECT_EQ(s->IVSize(), c.prefix) << c.name;
    }
  }
  // Compares the returned pointers, not their contents: the dummy is one shared object, whatever
  // the case of the name and whatever the password.
  EXPECT_EQ(PickCipher("dummy", {}, "").value(), PickCipher("DUMMY", {}, "x").value());
}

TEST(ShadowsocksRegistry, GivenKeysWinAndAreChecked) {
  auto key32 = Seq(1, 32);
  // 32 bytes offered to a method that takes 16: an explicit key of the wrong size is refused,
  // neither cut down nor replaced by one derived from the password.
  auto bad = PickCipher("aes-128-gcm", key32, "ignored");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "key size error: need 16 bytes");
  auto cfb = PickCipher("aes-256-cfb", key32, "ignored");
  ASSERT_TRUE(cfb.has_value());
  EXPECT_TRUE(dynamic_cast<const shadowsocks::core::StreamCipher&>(**cfb).Key() == key32);
  EXPECT_EQ(PickCipher("chacha20", Seq(1, 16), "").error().Message(), "key size error: need 32 bytes");
}

TEST(ShadowsocksRegistry, KdfIsChainedMd5) {
  using shadowsocks::core::Kdf;
  // The first 16 bytes are MD5("password"); the next 16 are the MD5 of those bytes followed by the
  // password again.
  EXPECT_EQ(ToHex(Kdf("password", 32)), "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317");
  EXPECT_EQ(ToHex(Kdf("password", 16)), "5f933566e6a228758725650790720349");
  // A length between blocks cuts the last one: 24 bytes are the first digest and 8 bytes of the
  // second. A shorter key is therefore a prefix of a longer one.
  EXPECT_EQ(ToHex(Kdf("password", 24)), "5f7e8132497f4fab8cff2f9f56acddd367fe8664a8be458e");
  EXPECT_EQ(ToHex(Kdf("", 32)), "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f");
  EXPECT_TRUE(Kdf("x", 0).empty());
}

// ---- stream codecs between our two ends ----

Task<std::pair<net::ConnPtr, net::ConnPtr>> SocketPair() {
  auto ex = co_await asio::this_coro::executor;
  auto listener = *net::TcpListener::Listen(ex, Loopback(0));
  // The && operator runs both operations at once and resumes when both are done, giving the two
  // ends of one connection. The listener is then no longer needed, and closing it leaves the
  // accepted socket open.
  auto [dialed, accepted] = co_await (net::TcpConn::Dial(ex, listener->LocalEndpoint()) && listener->Accept());
  listener->Close();
  co_return std::pair<net::ConnPtr, net::ConnPtr>{*dialed, *accepted};
}

// Reads until the first error, end of stream included, and returns what came before it. A caller
// that cares how the stream ended passes `end`.
Task<std::vector<std::byte>> ReadToEnd(net::Conn& c, Error* end = nullptr) {
  std::vector<std::byte> out;
  std::array<std::byte, 5000> buf;  // smaller than a chunk: pending plaintext is handed out in parts
  for (;;) {
    auto r = co_await c.Read(buf);
    // Appended before the error is looked at, because a read may return its last bytes together
    // with the error.
    out.insert(out.end(), buf.begin(), buf.begin() + r.n);
    if (r.err) {
      if (end) *end = r.err;
      co_return out;
    }
  }
}

class EveryMethod : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Methods, EveryMethod,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm",
                                           "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                                           "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rc4-md5",
                                           "aes-128-ctr", "aes-256-cfb", "chacha20", "chacha20-ietf", "xchacha20"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s) c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return s;
                         });

TEST_P(EveryMethod, StreamAndDatagramsRoundTrip) {
  CoRunner run;
  // Both ends use this one cipher object and so share a key. Each connection made from it still
  // keeps its own position in the stream.
  auto cipher = *PickCipher(GetParam(), {}, "a password");
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    auto client = cipher->StreamConn(a), server = cipher->StreamConn(b);
    auto payload = RandomPayload(1 << 20, 9);
    auto write = [&]() -> Task<void> {
      // Uneven pieces, so that chunk and keystream positions fall everywhere.
      for (size_t off = 0, step = 1; off < payload.size(); off += step, step = step * 3 % 70001 + 1) {
        auto piece = std::span(payload).subspan(off, std::min(step, payload.size() - off));
        EXPECT_FALSE((co_await client->Write(piece)).err);
      }
      // Ends only the client's sending direction. The server sees end of stream, while the reply
      // further down still travels back on the same connection.
      net::HalfClose(*client);
    };
    Error end;
    // Writer and reader must run together: a megabyte can exceed what the socket buffers hold, and
    // a writer awaited alone would then wait for good.
    auto got = co_await (write() && ReadToEnd(*server, &end));
    // A plain EOF means the stream ended between chunks; a cut inside one is reported as
    // "unexpected EOF".
    EXPECT_TRUE(end.IsEOF()) << end.Message();
    EXPECT_TRUE(got == payload);
    // And back the other way, on the same connection.
    std::array<std::byte, 3> reply;
    EXPECT_FALSE((co_await server->Write(std::string_view("abc"))).err);
    EXPECT_FALSE((co_await ReadFull(*client, reply)).err);
    EXPECT_EQ(ferrox::testing::Text(reply), "abc");
    client->Close();
    server->Close();
  }());

  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ua = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto ub = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pa = cipher->PacketConn(net::packet::NewEnhancePacketConn(ua));
    auto pb = cipher->PacketConn(net::packet::NewEnhancePacketConn(ub));
    auto d1 = RandomPayload(1400, 1);
    EXPECT_FALSE((co_await pa->WriteTo(d1, ub->LocalAddr())).err);
    auto got = co_await pb->WaitReadFrom();
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_TRUE(std::equal(got.data.begin(), got.data.end(), d1.begin(), d1.end()));
    EXPECT_FALSE((co_await pb->WriteTo(d1, ua->LocalAddr())).err);
    std::array<std::byte, 2000> buf;
    // The way back uses ReadFrom, which fills the caller's buffer, where WaitReadFrom above hands
    // out the data itself. Both forms of reading are covered this way.
    auto r = co_await pa->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r.n, d1.begin(), d1.end()));
    pa->Close();
    pb->Close();
  }());
}

// ---- the AEAD stream format, checked on the wire ----

// Builds AEAD chunks by hand, with any length field, the way a peer (or an attacker) would.
class ChunkWriter {
 public:
  // The stream opens with the salt in clear. Encrypter mixes the same salt into the session key,
  // so a reader can derive that key from the first bytes it receives.
  ChunkWriter(const aead::Cipher& c, std::span<const std::byte> salt)
      : aead_(*c.Encrypter(salt)), bytes_(salt.begin(), salt.end()) {}
  // Appends one chunk as two sealed pieces: the two-byte length with its tag (18 bytes), then the
  // payload with its tag. A 1000-byte payload adds 18 + 1016 bytes. `length_field` is written as
  // given, so it may disagree with the payload.
  ChunkWriter& Chunk(uint16_t length_field, std::span<const std::byte> payload) {
    size_t at = bytes_.size();
    bytes_.resize(at + 2 + 16);
    bytes_[at] = std::byte(length_field >> 8);
    bytes_[at + 1] = std::byte(length_field & 0xff);
    aead_->Seal(Nonce(), std::span(bytes_).subspan(at, 18), 2);
    // An empty payload adds only the sealed length and uses up one nonce instead of two.
    if (!payload.empty()) {
      at = bytes_.size();
      bytes_.insert(bytes_.end(), payload.begin(), payload.end());
      bytes_.resize(bytes_.size() + 16);
      aead_->Seal(Nonce(), std::span(bytes_).subspan(at), payload.size());
    }
    return *this;
  }
  // A reference into this object. The tests call it on a temporary, so the bytes have to be copied
  // before the full expression ends.
  std::vector<std::byte>& Bytes() { return bytes_; }

 private:
  std::span<const std::byte> Nonce() {
    std::span<const std::byte> n(nonce_.data(), 12);
    // The nonce in use is returned; the counter moves on for the next seal.
    cur_ = nonce_;
    // Adds one to a little-endian counter: a byte that wraps to zero carries into the next, so ff
    // 00 becomes 00 01. Counting starts at zero, and a chunk with payload takes two values, 0 and
    // 1 for the first chunk.
    for (auto& b : nonce_) {
      b = std::byte(static_cast<uint8_t>(b) + 1);
      if (b != std::byte{0}) break;
    }
    // Points into `cur_`, which the next call overwrites, so the span is good for one Seal only.
    return {cur_.data(), 12};
  }
  frame::AeadPtr aead_;
  std::vector<std::byte> bytes_;
  std::array<std::byte, 12> nonce_{}, cur_{};
};

// Each call uses the same fixed 16-byte key, so ciphers from separate calls can read each other's
// streams.
aead::CipherPtr TestCipher() { return *aead::AESGCM(Seq(3, 16)); }

// Feeds `wire` to our reader (over a socket whose far end then closes) and returns what it read.
std::pair<std::vector<std::byte>, Error> ReadWire(std::vector<std::byte> wire, aead::CipherPtr cipher = TestCipher()) {
  CoRunner run;
  return run.Run([&]() -> Task<std::pair<std::vector<std::byte>, Error>> {
    auto [a, b] = co_await SocketPair();
    // Sends while ReadToEnd reads, so a long wire cannot stall on full socket buffers. The Close
    // afterwards gives the reader its end of stream.
    auto send = [&]() -> Task<void> {
      co_await a->Write(wire);
      a->Close();
    };
    auto conn = aead::NewConn(b, cipher);
    Error end;
    auto got = co_await (send() && ReadToEnd(*conn, &end));
    conn->Close();
    co_return std::pair{got, end};
  }());
}

TEST(ShadowsocksAeadStream, ChunksOnTheWire) {
  CoRunner run;
  auto cipher = TestCipher();
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    auto conn = aead::NewConn(a, cipher);
    auto send = [&]() -> Task<void> {
      EXPECT_EQ((co_await conn->Write(std::span<const std::byte>())).n, 0u);  // sends nothing at all
      EXPECT_EQ((co_await conn->Write(RandomPayload(40000, 2))).n, 40000u);
      conn->Close();
    };
    auto wire = co_await (send() && ReadToEnd(*b));
    // The salt, then chunks of 16383, 16383 and 7234 bytes, each with a sealed length.
    EXPECT_EQ(wire.size(), 16u + 16417 + 16417 + 7268);
    // ReadWire blocks inside this coroutine and runs its own CoRunner and sockets, so it does not
    // depend on the outer one making progress.
    auto [plain, end] = ReadWire(wire, cipher);
    EXPECT_TRUE(plain == RandomPayload(40000, 2));
    EXPECT_TRUE(end.IsEOF());
    b->Close();
  }());
}

TEST(ShadowsocksAeadStream, BadInputStopsBeforeTheFailingChunk) {
  auto cipher = TestCipher();
  auto salt = Seq(50, 16);
  auto first = RandomPayload(1000, 1), second = RandomPayload(2000, 2);
  auto good = [&] { return ChunkWriter(*cipher, salt).Chunk(1000, first).Chunk(2000, second).Bytes(); };
  // Where the second chunk begins: 16 of salt, 18 of sealed length, 1000 of payload with a 16-byte
  // tag, 1050 in all. Adding 1 gives the low length byte; adding 18 + 1500 gives a byte of the
  // payload.
  const size_t second_at = 16 + 18 + 1016;
  struct Case {
    const char* what;
    std::function<std::vector<std::byte>()> wire;
    // Separate from the cipher that wrote the wire, so that one case can read with another key.
    aead::CipherPtr reader;
    size_t delivered;  // bytes handed out before the error
    std::string error;
  };
  // The mask cases: 0xC000 | 1000 is 50152, and dropping the top two bits leaves 1000. With a
  // 1000-byte body the chunk reads normally. With a 50152-byte body the reader takes the first
  // 1016 bytes as payload and tag, and authentication fails.
  const Case cases[] = {
      {"wrong password", good, *aead::AESGCM(Seq(4, 16)), 0, "message authentication failed"},
      {"truncated chunk", [&] { auto w = good(); w.pop_back(); return w; }, cipher, 1000, "unexpected EOF"},
      {"flipped payload bit", [&] { auto w = good(); w[second_at + 18 + 1500] ^= std::byte{4}; return w; }, cipher, 1000,
       "message authentication failed"},
      {"flipped length bit", [&] { auto w = good(); w[second_at + 1] ^= std::byte{1}; return w; }, cipher, 1000,
       "message authentication failed"},
      // The length field's top two bits are not part of the length.
      {"length over the mask", [&] { return ChunkWriter(*cipher, salt).Chunk(0xC000 | 1000, first).Bytes(); }, cipher,
       1000, "EOF"},
      {"length over the mask with a body of that length",
       [&] { return ChunkWriter(*cipher, salt).Chunk(0xC000 | 1000, RandomPayload(0xC000 | 1000, 3)).Bytes(); }, cipher,
       0, "message authentication failed"},
      {"salt cut short", [&] { return std::vector<std::byte>(salt.begin(), salt.begin() + 5); }, cipher, 0,
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto [plain, end] = ReadWire(c.wire(), c.reader);
    EXPECT_EQ(plain.size(), c.delivered) << c.what;
    // What was delivered must be the start of the first payload: a chunk that fails its check
    // hands out none of its bytes.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), first.begin())) << c.what;
    EXPECT_EQ(end.Message(), c.error) << c.what;
  }
}

TEST(ShadowsocksAeadStream, ZeroChunkIsReportedAndReadingGoesOn) {
  CoRunner run;
  auto cipher = TestCipher();
  auto wire = ChunkWriter(*cipher, Seq(9, 16)).Chunk(3, Seq(1, 3)).Chunk(0, {}).Chunk(2, Seq(7, 2)).Bytes();
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    // Written whole before anyone reads, which works because the wire is only 107 bytes and fits
    // in the socket buffers.
    co_await a->Write(wire);
    auto conn = aead::NewConn(b, cipher);
    std::array<std::byte, 100> buf;
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(r.n, 3u);
    r = co_await conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    // The error belongs to this one read. The stream stays in step, since reader and writer both
    // spend one nonce on the empty chunk, and the next read returns the chunk after it.
    EXPECT_TRUE(r.err.Is(aead::ErrZeroChunk()));
    r = co_await conn->Read(buf);
    EXPECT_EQ(r.n, 2u);
    EXPECT_FALSE(r.err);
    a->Close();
    conn->Close();
  }());
}

TEST(ShadowsocksAeadStream, ReadCutByDeadlineKeepsThePartialChunk) {
  CoRunner run;
  auto cipher = TestCipher();
  auto payload = RandomPayload(5000, 4);
  auto wire = ChunkWriter(*cipher, Seq(9, 16)).Chunk(5000, payload).Bytes();
  run.Run([&]() -> Task<void> {
    auto [a, b] = co_await SocketPair();
    auto conn = aead::NewConn(b, cipher);
    // Stops inside the payload: 3000 bytes are the salt, the sealed length and 2966 of the 5016
    // bytes of payload and tag.
    co_await a->Write(std::span(wire).first(3000));
    std::array<std::byte, 8000> buf;
    conn->SetReadDeadline(net::DeadlineAfter(std::chrono::milliseconds(50)));
    auto r = co_await conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.IsTimeout()) << r.err.Message();
    // The deadline has passed, so it must be lifted or the next read would time out at once as
    // well.
    conn->SetReadDeadline(net::kNoDeadline);
    co_await a->Write(std::span(wire).subspan(3000));
    r = co_await conn->Read(buf);
    // The remaining 2050 bytes complete the chunk only if the 2966 read before the timeout were
    // kept; were they lost, the tag could not match.
    EXPECT_EQ(r.n, 5000u) << r.err.Message();
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + r.n, payload.begin()));
    a->Close();
    conn->Close();
  }());
}

// ---- datagrams ----

TEST(ShadowsocksPackets, PackAndUnpackBounds) {
  auto cipher = TestCipher();
  std::vector<std::byte> buf(65536);
  // The largest payload that fits: 65504 and 16 bytes each for salt and tag fill the 65536-byte
  // buffer exactly. One byte more is refused below.
  EXPECT_TRUE(aead::Pack(buf, RandomPayload(65504, 1), *cipher).has_value());
  EXPECT_EQ(aead::Pack(buf, RandomPayload(65505, 1), *cipher).error().Message(), "short buffer");

  auto one = *aead::Pack(buf, {}, *cipher);
  // Pack returns a view into `buf`, so the datagram is copied out before `buf` is used again.
  std::vector<std::byte> datagram(one.begin(), one.end());
  ASSERT_EQ(datagram.size(), 32u);
  // The output starts where the ciphertext does, right after the salt, so this is decryption in
  // place.
  EXPECT_TRUE(aead::Unpack(std::span(datagram).subspan(16), datagram, *cipher).value().empty());
  datagram.pop_back();
  // 31 bytes are one short of salt plus tag, the least a datagram can be. The ten bytes tried next
  // do not even hold the salt.
  EXPECT_EQ(aead::Unpack(std::span(datagram).subspan(16), datagram, *cipher).error().Message(), "short packet");
  datagram.resize(10);
  EXPECT_EQ(aead::Unpack(buf, datagram, *cipher).error().Message(), "short packet");

  // A fresh salt every time: the same plaintext never looks the same.
  auto p1 = *aead::Pack(buf, Seq(1, 20), *cipher);
  std::vector<std::byte> first(p1.begin(), p1.end());
  auto p2 = *aead::Pack(buf, Seq(1, 20), *cipher);
  EXPECT_NE(ToHex(first), ToHex(p2));

  auto stream = *shadowsocks::shadowstream::AESCTR(Seq(1, 16));
  // Stream methods add only a 16-byte IV and no tag, so 65521 bytes are the first size too large:
  // 65521 + 16 = 65537.
  EXPECT_EQ(shadowsocks::shadowstream::Pack(buf, RandomPayload(65521, 1), *stream).error().Message(), "short buffer");
  std::vector<std::byte> iv_only(16);
  // An IV with nothing after it is a valid empty message, since there is no tag to demand more.
  EXPECT_TRUE(shadowsocks::shadowstream::UnpackInplace(iv_only, *stream).value().empty());
  iv_only.pop_back();
  EXPECT_EQ(shadowsocks::shadowstream::UnpackInplace(iv_only, *stream).error().Message(), "short packet");
}

TEST(ShadowsocksPackets, ABadDatagramGivesItsBufferBack) {
  CoRunner run;
  auto cipher = TestCipher();
  run.Run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto ub = *net::UdpConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto pb = std::make_shared<aead::PacketConn>(net::packet::NewEnhancePacketConn(ub), cipher);
    co_await raw->WriteTo(Seq(1, 10), ub->LocalAddr());  // shorter than the salt
    auto got = co_await pb->WaitReadFrom();
    EXPECT_EQ(got.err.Message(), "short packet");
    EXPECT_TRUE(got.data.empty());
    // An empty `put` means that the caller has no buffer to return after the error.
    EXPECT_FALSE(got.put);
    // 60 bytes are long enough for salt and tag, so this datagram gets past the length check and
    // fails at authentication. It also shows that the connection still reads after the first bad
    // datagram.
    auto forged = Seq(1, 60);
    co_await raw->WriteTo(forged, ub->LocalAddr());
    std::array<std::byte, 100> buf;
    auto r = co_await pb->ReadFrom(buf);
    EXPECT_EQ(r.err.Message(), "message authentication failed");
    raw->Close();
    pb->Close();
  }());
}

}  // namespace
}  // namespace ferrox::transport
