// auth_chain_a and auth_chain_b: every block's MAC masks the next block's length and seeds its
// padding length and position, and block data is RC4-encrypted under a per-connection key. The two
// differ only in the padding-length rule. Datagrams are RC4-encrypted under a per-datagram key.
#include <algorithm>
#include <cstring>

#include "common/convert/base64.hpp"
#include "common/frame/aead.hpp"
#include "transport/shadowsocks/core/cipher.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"
#include "transport/ssr/protocol/protocol.hpp"

namespace ferrox::transport::ssr::protocol {
namespace chain {

using tools::Bytes;
using tools::XorShift128Plus;
namespace shadowstream = shadowsocks::shadowstream;

// Blocks of 1440 bytes or more get no padding from list or tail rule except at exactly 1440 under
// auth_chain_a, so the largest block stays well below the 4096 at which Decode gives up.
constexpr size_t kMaxBlockData = 2800;
// 4 random bytes, 8 bytes of their MAC, the masked 4-byte user id, the 16-byte record and 4 bytes
// of MAC over the last two; the parts start at 0, 4, 12, 16 and 32.
constexpr size_t kHeaderSize = 4 + 8 + 4 + 16 + 4;
// Sender and receiver must reduce the same draw by this same modulus, or they disagree on where
// the data sits inside the padding.
constexpr uint64_t kPositionModulus = 8589934609ULL;

const Error& ErrLength() {
  static const Error e = Error::Sentinel("auth_chain decode data wrong length");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::Sentinel("auth_chain decode data wrong checksum");
  return e;
}

std::string B64(std::span<const std::byte> b) {
  return common::convert::Base64Encode({reinterpret_cast<const char*>(b.data()), b.size()},
                                       common::convert::Base64Alphabet::kStd);
}

// The key is derived from the Base64 text of both inputs, not from their raw bytes; the hash makes
// it differ per connection or datagram.
Bytes Rc4Key(std::span<const std::byte> user_key, std::span<const std::byte> hash) {
  return shadowsocks::core::Kdf(B64(user_key) + B64(hash), 16);
}

// Reseeding from m makes the result, 0 to 126, depend on m alone, so the receiver recomputes it
// and the length need not be sent.
size_t UdpPadding(std::span<const std::byte> m, XorShift128Plus& g) {
  g.InitFromBin(m);
  return g.Next() % 127;
}

void RandomFill(Bytes& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n > 0) common::frame::RandomBytes(std::span(out).subspan(at));
}

// Both lists are kept in ascending order, which the binary searches in RandLengthB rely on.
struct SizeLists {
  std::vector<size_t> first, second;
};

// The key is the sole seed, so both ends build identical lists. The order of draws matters: a
// list's count comes before its entries, and the first list is finished before the second.
SizeLists InitDataSize(std::span<const std::byte> key) {
  XorShift128Plus g;
  g.InitFromBin(key);
  SizeLists l;
  auto fill = [&](std::vector<size_t>& list, uint64_t count) {
    // The chained remainders keep entries below 1440 and favour small ones: 2100 becomes 60, and
    // so does 1500.
    for (uint64_t i = 0; i < count; ++i) list.push_back(g.Next() % 2340 % 2040 % 1440);
    std::sort(list.begin(), list.end());
  };
  fill(l.first, g.Next() % 8 + 4);
  fill(l.second, g.Next() % 16 + 8);
  return l;
}

// The more data a block has, the less padding it may get: at most 30, 126, 520 or 1020 bytes.
size_t TailRule(size_t n, XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

// Seeding from the previous hash and the data length lets the receiver repeat the draw. g is left
// as seeded and drawn from, because the data position comes from its next value.
size_t RandLengthA(size_t n, std::span<const std::byte> hash, XorShift128Plus& g) {
  if (n > 1440) return 0;
  g.InitFromBinAndLength(hash, n);
  return TailRule(n, g);
}

size_t RandLengthB(const SizeLists& l, int overhead, size_t n, std::span<const std::byte> hash,
                   XorShift128Plus& g) {
  if (n >= 1440) return 0;
  g.InitFromBinAndLength(hash, n);
  const size_t want = n + size_t(overhead);
  // Finds the smallest listed size that fits, then steps a random distance up. With sizes 100,
  // 300, 700, 1200 and want = 254, pos is 1; a step of 1 picks 700 and pads by 446, a step of 3
  // runs off the list and tries the second one.
  size_t pos = std::lower_bound(l.first.begin(), l.first.end(), want) - l.first.begin();
  size_t final_pos = pos + g.Next() % l.first.size();
  // An index at or after pos holds a size of at least want, so the subtraction cannot wrap.
  if (final_pos < l.first.size()) return l.first[final_pos] - want;
  pos = std::lower_bound(l.second.begin(), l.second.end(), want) - l.second.begin();
  final_pos = pos + g.Next() % l.second.size();
  if (final_pos < l.second.size()) return l.second[final_pos] - want;
  // Past the second list, only the largest possible step reaches TailRule; a smaller one means no
  // padding. With 8 sizes and pos = 3, positions 8 and 9 give 0 and position 10 falls through.
  if (final_pos < pos + l.second.size() - 1) return 0;
  return TailRule(n, g);
}

// Each direction carries a hash, a generator, an RC4 stream and a block number. All four advance
// with every block, so blocks must be handled strictly in order, and one lost block makes the rest
// unreadable.
class Codec final : public BlockCodec {
 public:
  Codec(Base base, std::string_view salt, std::shared_ptr<const UserData> user, AuthData auth,
        std::span<const std::byte> iv, bool server, std::shared_ptr<const SizeLists> lists)
      : BlockCodec(std::move(base), iv, server), salt_(salt), user_(std::move(user)), auth_(auth),
        lists_(std::move(lists)) {}

  Error Encode(Bytes& out, std::span<const std::byte> data) override {
    if (!server_ && !sent_header_) {
      const size_t h = GetDataLength(data);
      // Must come before Block, since it creates the ciphers and sets the hash that masks the
      // first length.
      Header(out);
      Block(out, data.first(h));
      sent_header_ = true;
      data = data.subspan(h);
    } else if (server_ && !sent_header_) {
      // The client drops the first two bytes of our first block.
      Bytes first(2);
      // Leaves room for the two leading bytes, so the block still holds at most 2800.
      const size_t n = std::min(data.size(), kMaxBlockData - 2);
      first.insert(first.end(), data.begin(), data.begin() + n);
      Block(out, first);
      sent_header_ = true;
      data = data.subspan(n);
    }
    Pieces(data, kMaxBlockData, [&](auto piece) { Block(out, piece); });
    return {};
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (PassRaw(out, in)) return {};
    size_t at = 0;
    Error err;
    if (server_ && !got_header_) {
      // Not an error: the bytes stay buffered until the full header has arrived.
      if (in.size() < kHeaderSize) return {};
      if (!OpenHeader(in.data())) return Fail(in, ErrChecksum(), true);
      got_header_ = true;
      at = kHeaderSize;
    }
    while (in.size() - at > 4) {
      const std::byte* b = in.data() + at;
      const Bytes key = BlockKey(recv_id_);
      // XOR with bytes 14 and 15 of the previous hash undoes the mask that Block applied.
      const size_t n = tools::LE16(b) ^ tools::LE16(recv_hash_.data() + 14);
      // Works on a copy, so that an incomplete block leaves recv_rand_ untouched and the next call
      // repeats the same draws.
      XorShift128Plus g = recv_rand_;
      const size_t r = RandLength(n, recv_hash_, g);
      if (n + r >= 4096) {
        err = Fail(in, ErrLength(), true);
        break;
      }
      if (in.size() - at < n + r + 4) break;
      // Two bytes of this MAC are compared, but all 16 are kept as the hash for the next block.
      auto h = tools::HmacMD5(key, {b, n + r + 2});
      if (std::memcmp(h.data(), b + n + r + 2, 2) != 0) {
        err = Fail(in, ErrChecksum(), true);
        break;
      }
      recv_hash_ = h;
      size_t start = 2;
      // The position is drawn under the same condition as in Block. An extra or missing draw would
      // leave the two generators in different states.
      if (n > 0 && r > 0) start = 2 + (g.Next() % kPositionModulus) % r;
      recv_rand_ = g;
      Bytes plain(b + start, b + start + n);
      decrypter_->XORKeyStream(plain, plain);
      // The server puts two bytes in front of its first block.
      const size_t skip = (!server_ && recv_id_ == 1) ? std::min<size_t>(2, plain.size()) : 0;
      out.insert(out.end(), plain.begin() + static_cast<ptrdiff_t>(skip), plain.end());
      ++recv_id_;
      at += n + r + 4;
    }
    if (!err) in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    return err;
  }

  Error EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    const size_t begin = out.size();
    // Together with the client's 4-byte id, both directions carry 7 bytes here, plus one byte of
    // MAC.
    Bytes auth(server_ ? 7 : 3), m;
    XorShift128Plus g;
    size_t r = 0;
    // An empty payload without padding would make an 8-byte datagram, which readers refuse as too
    // short: draw again until there is padding.
    do {
      common::frame::RandomBytes(auth);
      m = tools::HmacMD5(base_.Key, auth);
      r = UdpPadding(m, g);
    } while (payload.empty() && r == 0);
    out.insert(out.end(), payload.begin(), payload.end());
    // A new cipher keyed from this datagram's nonce lets datagrams be lost or reordered without
    // affecting others.
    auto rc4 = shadowstream::NewRc4(Rc4Key(user_->key, m));
    auto body = std::span(out).subspan(begin);
    rc4->XORKeyStream(body, body);
    RandomFill(out, r);
    out.insert(out.end(), auth.begin(), auth.end());
    if (!server_) {
      const uint32_t id = tools::LE32(user_->id.data()) ^ tools::LE32(m.data());
      tools::PutLE32(out, id);
    }
    auto mac = tools::HmacMD5(user_->key, std::span(out).subspan(begin));
    out.push_back(mac[0]);
    return {};
  }

  // Decrypts in place and returns a view into d. The 8 trailing bytes and the padding are cut off:
  // 60 bytes with r = 20 leave a body of 32.
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    if (d.size() < 9) return ErrLength();
    auto mac = tools::HmacMD5(user_->key, d.first(d.size() - 1));
    if (mac[0] != d.back()) return ErrChecksum();
    // From the server: 7 authentication bytes; from the client: 3 nonce bytes and the user id.
    const auto m = tools::HmacMD5(base_.Key, server_ ? d.subspan(d.size() - 8, 3) : d.subspan(d.size() - 8, 7));
    XorShift128Plus g;
    const size_t r = UdpPadding(m, g);
    // Keeps the size below from wrapping; equality leaves an empty body.
    if (r > d.size() - 8) return ErrLength();
    auto body = d.first(d.size() - 8 - r);
    auto rc4 = shadowstream::NewRc4(Rc4Key(user_->key, m));
    rc4->XORKeyStream(body, body);
    return body;
  }

 private:
  Bytes BlockKey(uint32_t id) const {
    Bytes k = user_->key;
    tools::PutLE32(k, id);
    return k;
  }
  size_t RandLength(size_t n, std::span<const std::byte> hash, XorShift128Plus& g) const {
    // The presence of the lists is what selects the auth_chain_b rule.
    return lists_ ? RandLengthB(*lists_, base_.Overhead, n, hash, g) : RandLengthA(n, hash, g);
  }

  // Both ciphers share a key but keep separate keystream positions, so the two directions advance
  // independently. On a server this runs from OpenHeader, so the client's header has to be decoded
  // before the first Encode.
  void StartCiphers(std::span<const std::byte> c) {
    const Bytes key = Rc4Key(user_->key, c);
    encrypter_ = shadowstream::NewRc4(key);
    decrypter_ = shadowstream::NewRc4(key);
  }

  void Header(Bytes& out) {
    const size_t begin = out.size();
    RandomFill(out, 4);
    const Bytes c = tools::HmacMD5(HeaderKey(), std::span(out).subspan(begin, 4));
    StartCiphers(c);
    out.insert(out.end(), c.begin(), c.begin() + 8);
    // Bytes 8 to 11 of the MAC mask the user id; they are not sent, as the header shows just the
    // first 8.
    tools::PutLE32(out, tools::LE32(user_->id.data()) ^ tools::LE32(c.data() + 8));
    auth_.PutEncrypted(out, user_->key, salt_, static_cast<uint16_t>(base_.Overhead), 0);
    const Bytes s = tools::HmacMD5(user_->key, std::span(out).subspan(begin + 12, 20));
    out.insert(out.end(), s.begin(), s.begin() + 4);
    // The two MACs seed the two directions, and OpenHeader assigns them the other way round.
    send_hash_ = c;
    recv_hash_ = s;
  }

  // Reads kHeaderSize bytes. Ciphers and hashes are set after all three checks pass, so a refused
  // header changes no state.
  bool OpenHeader(const std::byte* b) {
    const Bytes c = tools::HmacMD5(HeaderKey(), {b, 4});
    if (std::memcmp(c.data(), b + 4, 8) != 0) return false;
    if ((tools::LE32(b + 12) ^ tools::LE32(c.data() + 8)) != tools::LE32(user_->id.data())) return false;
    const Bytes s = tools::HmacMD5(user_->key, {b + 12, 20});
    if (std::memcmp(s.data(), b + 32, 4) != 0) return false;
    StartCiphers(c);
    recv_hash_ = c;
    send_hash_ = s;
    return true;
  }

  void Block(Bytes& out, std::span<const std::byte> data) {
    Bytes enc(data.begin(), data.end());
    encrypter_->XORKeyStream(enc, enc);
    const Bytes key = BlockKey(pack_id_++);
    const size_t begin = out.size();
    tools::PutLE16(out, static_cast<uint16_t>(data.size() ^ tools::LE16(send_hash_.data() + 14)));
    // Must use the old send_hash_, the one the receiver holds when it reads this length.
    const size_t r = RandLength(data.size(), send_hash_, send_rand_);
    if (data.empty()) {
      RandomFill(out, r);
    } else if (r == 0) {
      out.insert(out.end(), enc.begin(), enc.end());
    } else {
      // Splits the padding around the data: with r = 100 and p = 30, 30 random bytes go before it
      // and 70 after.
      const size_t p = (send_rand_.Next() % kPositionModulus) % r;
      RandomFill(out, p);
      out.insert(out.end(), enc.begin(), enc.end());
      RandomFill(out, r - p);
    }
    // Replaced last, since the mask and padding above depend on the previous value.
    send_hash_ = tools::HmacMD5(key, std::span(out).subspan(begin));
    out.insert(out.end(), send_hash_.begin(), send_hash_.begin() + 2);
  }

  const std::string salt_;
  std::shared_ptr<const UserData> user_;
  AuthData auth_;
  std::shared_ptr<const SizeLists> lists_;  // auth_chain_b only
  Bytes send_hash_ = Bytes(16), recv_hash_ = Bytes(16);
  XorShift128Plus send_rand_, recv_rand_;
  shadowstream::StreamPtr encrypter_, decrypter_;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

class AuthChain final : public Protocol {
 public:
  AuthChain(const Base& base, bool b)
      : base_(base),
        salt_(b ? "auth_chain_b" : "auth_chain_a"),
        user_(std::make_shared<const UserData>(ParseUser(base, salt_, nullptr))),
        lists_(b ? std::make_shared<const SizeLists>(InitDataSize(base.Key)) : nullptr) {}
  std::unique_ptr<protocol::Codec> NewStream(std::span<const std::byte> iv, bool server) override {
    return std::make_unique<Codec>(base_, salt_, user_, server ? AuthData{} : auth_.Next(), iv, server, lists_);
  }
  std::unique_ptr<protocol::Codec> NewPacket(bool server) override {
    return std::make_unique<Codec>(base_, salt_, user_, AuthData{}, std::span<const std::byte>{}, server, nullptr);
  }

 private:
  const Base base_;
  // Must stay declared before user_, whose initializer reads it.
  const std::string salt_;
  std::shared_ptr<const UserData> user_;
  std::shared_ptr<const SizeLists> lists_;
  SharedAuth auth_;
};

}  // namespace chain

ProtocolPtr NewAuthChain(const Base& base, bool b) { return std::make_shared<chain::AuthChain>(base, b); }

}  // namespace ferrox::transport::ssr::protocol
