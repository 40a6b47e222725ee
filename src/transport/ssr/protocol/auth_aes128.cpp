// auth_aes128_md5 and auth_aes128_sha1: blocks of [length LE][MAC of it][padding field][data][MAC]
// keyed per block number with the user key; the first client block is an authentication block
// whose AES-encrypted record names its own size and padding. Datagrams carry a short MAC (and, from
// the client, the user id).
#include <cmath>
#include <cstring>

#include "common/frame/aead.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/ssr/protocol/protocol.hpp"

namespace ferrox::transport::ssr::protocol {
namespace aes128 {

using tools::Bytes;

// The longest piece gets at most 31 padding bytes from PaddingFor, so its block is 8100 + 31 + 9 =
// 8140 bytes, within the 8191 that Decode accepts. Raising this value needs that sum checked
// again.
constexpr size_t kMaxBlockData = 8100;
// One random byte, 6 bytes of MAC over it, the 4-byte user id, the 16-byte encrypted record and 4
// bytes of MAC over id and record. They start at offsets 0, 1, 7, 11 and 27, which AuthValid and
// Decode use as plain numbers.
constexpr size_t kAuthHead = 1 + 6 + 4 + 16 + 4;

const Error& ErrMac() {
  static const Error e = Error::Sentinel("auth_aes128 decode data wrong mac");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::Sentinel("auth_aes128 decode data wrong length");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::Sentinel("auth_aes128 decode data wrong checksum");
  return e;
}

struct Variant {
  std::string_view salt;
  tools::HmacMethod hmac;
};

// A bound of 0 gives 0 rather than a division by zero; otherwise the result lies in [0, bound).
size_t Uniform(size_t bound) { return bound == 0 ? 0 : common::utils::FastRand64() % bound; }

// m times a draw from the falling linear density on [0, 1) with shape -0.3.
size_t Trapezoid(int64_t m) {
  constexpr double d = -0.3;
  // 53 random bits scaled by 2^-53 fit a double exactly and stay below 1.
  double u = double(common::utils::FastRand64() & ((uint64_t{1} << 53) - 1)) * 0x1p-53;
  // Inverts the cumulative distribution (1-d)x + dx^2 = u. For u = 0.5 this gives (sqrt(1.09) -
  // 1.3) / -0.6, about 0.427, so m = 1000 yields 426.
  u = (std::sqrt((1 - d) * (1 - d) + 4 * d * u) - (1 - d)) / (2 * d);
  return static_cast<size_t>(double(m) * u);
}

// Appending the block number ties a MAC to the block's position, so a block that is repeated or
// moved fails verification.
Bytes BlockKey(const Bytes& user_key, uint32_t id) {
  Bytes k = user_key;
  tools::PutLE32(k, id);
  return k;
}

// Compares just the first n bytes, since MACs travel truncated; mac must hold at least n bytes.
bool MacEqual(const Bytes& mac, const std::byte* p, size_t n) { return std::memcmp(mac.data(), p, n) == 0; }

class Codec final : public BlockCodec {
 public:
  Codec(Base base, Variant v, std::shared_ptr<const UserData> user, AuthData auth, std::span<const std::byte> iv,
        bool server)
      : BlockCodec(std::move(base), iv, server), v_(v), user_(std::move(user)), auth_(auth) {}

  Error Encode(Bytes& out, std::span<const std::byte> data) override {
    // Padding depends on the size of the whole write, so it is kept before the authentication
    // block takes its share of data.
    const size_t full = data.size();
    if (!server_ && !sent_header_) {
      const size_t h = GetDataLength(data);
      if (h > 0) AuthBlock(out, data.first(h));
      sent_header_ = true;
      data = data.subspan(h);
    }
    Pieces(data, kMaxBlockData, [&](auto piece) { DataBlock(out, piece, full); });
    return {};
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (PassRaw(out, in)) return {};
    size_t at = 0;
    Error err;
    // Whole blocks are consumed in turn; an incomplete one stays in the buffer and is examined
    // again from its start on the next call.
    while (in.size() - at > 4) {
      const std::byte* b = in.data() + at;
      if (server_ && !got_header_) {
        if (in.size() - at < kAuthHead) break;
        auto [total, r] = OpenEncrypted(std::span<const std::byte, 16>(b + 11, 16), user_->key, v_.salt);
        // 35 + r is the size of an authentication block without data, so a smaller total would put
        // the data start past its end. The header MACs are checked here too, before waiting for a
        // length that the record claims.
        if (total < kAuthHead + 4 + r || !AuthValid(b)) {
          err = Fail(in, ErrChecksum(), true);
          break;
        }
        if (in.size() - at < total) break;
        // This MAC uses the user key without a block number, and recv_id_ is not advanced, so the
        // first data block is number 1 on both sides.
        if (!MacEqual(v_.hmac(user_->key, {b, size_t(total) - 4}), b + total - 4, 4)) {
          err = Fail(in, ErrChecksum(), true);
          break;
        }
        out.insert(out.end(), b + kAuthHead + r, b + total - 4);
        got_header_ = true;
        at += total;
        continue;
      }
      const Bytes key = BlockKey(user_->key, recv_id_);
      // The length has its own MAC so that it can be verified before Decode waits for that many
      // bytes.
      if (!MacEqual(v_.hmac(key, {b, 2}), b + 2, 2)) {
        err = Fail(in, ErrMac(), false);
        break;
      }
      const size_t length = tools::LE16(b);
      if (length < 7 || length > 8191) {
        err = Fail(in, ErrLength(), true);
        break;
      }
      if (in.size() - at < length) break;
      if (!MacEqual(v_.hmac(key, {b, length - 4}), b + length - 4, 4)) {
        err = Fail(in, ErrChecksum(), true);
        break;
      }
      // Advanced only after the full MAC matches. Had it moved while the block was incomplete, the
      // next call would derive the wrong key.
      ++recv_id_;
      // The field counts its own bytes. For r = 10 the byte is 11 and data starts at 15; for r =
      // 200 it is 0xFF followed by 203, and data starts at 207.
      size_t start = uint8_t(b[4]) < 255 ? uint8_t(b[4]) + 4 : tools::LE16(b + 5) + 4;
      // A start equal to length - 4 is accepted and means a block without data.
      if (start < 5 || start > length - 4) {
        err = Fail(in, ErrLength(), true);
        break;
      }
      out.insert(out.end(), b + start, b + length - 4);
      at += length;
    }
    if (!err) in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    return err;
  }

  // A datagram needs neither counter nor padding. The client's MAC uses the user key and covers
  // the appended id as well; the server's uses the base key and covers the payload alone.
  Error EncodePacket(Bytes& out, std::span<const std::byte> payload) override {
    const size_t begin = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    if (server_) {
      auto mac = v_.hmac(base_.Key, std::span(out).subspan(begin));
      out.insert(out.end(), mac.begin(), mac.begin() + 4);
      return {};
    }
    out.insert(out.end(), user_->id.begin(), user_->id.end());
    auto mac = v_.hmac(user_->key, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
    return {};
  }

  // Reverses EncodePacket of the other side: a server strips id and MAC (8 bytes), a client just
  // the MAC (4). The result is a view into d, so it lives no longer than that buffer.
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> d) override {
    if (d.size() < (server_ ? 8u : 4u)) return ErrLength();
    const auto& key = server_ ? user_->key : base_.Key;
    if (!MacEqual(v_.hmac(key, d.first(d.size() - 4)), d.data() + d.size() - 4, 4)) return ErrChecksum();
    return d.first(d.size() - (server_ ? 8 : 4));
  }

 private:
  // The caller must have kAuthHead bytes ready. The second MAC covers bytes 7 to 26, the user id
  // and the encrypted record.
  bool AuthValid(const std::byte* b) const {
    const Bytes key = HeaderKey();
    return MacEqual(v_.hmac(key, {b, 1}), b + 1, 6) && std::memcmp(b + 7, user_->id.data(), 4) == 0 &&
           MacEqual(v_.hmac(key, {b + 7, 20}), b + 27, 4);
  }

  void AuthBlock(Bytes& out, std::span<const std::byte> data) {
    // Drawn first because the record, which precedes the padding, must already state both r and
    // the total size.
    const size_t r = Uniform(data.size() > 400 ? 512 : 1024);
    const size_t begin = out.size();
    const Bytes key = HeaderKey();
    out.push_back(std::byte(common::utils::FastRand64()));
    auto check = v_.hmac(key, std::span(out).subspan(begin, 1));
    out.insert(out.end(), check.begin(), check.begin() + 6);
    out.insert(out.end(), user_->id.begin(), user_->id.end());
    // 35 is the 31-byte head plus the closing 4-byte MAC: 100 data bytes with r = 50 make a block
    // of 185.
    auth_.PutEncrypted(out, user_->key, v_.salt, static_cast<uint16_t>(data.size() + r + 35),
                       static_cast<uint16_t>(r));
    auto head = v_.hmac(key, std::span(out).subspan(begin + 7, 20));
    out.insert(out.end(), head.begin(), head.begin() + 4);
    const size_t pad = out.size();
    out.resize(pad + r);
    if (r > 0) common::frame::RandomBytes(std::span(out).subspan(pad));
    out.insert(out.end(), data.begin(), data.end());
    auto mac = v_.hmac(user_->key, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  size_t PaddingFor(size_t n, size_t full) const {
    if (full >= size_t(32768 - base_.Overhead)) return 0;
    // 1451 data bytes plus 9 of framing fill 1460. With n = 500 the draw is Trapezoid(951), with n
    // = 1000 Uniform(451); n = 2000 aims at a second such span with Trapezoid(911), and n = 3000
    // gets Uniform(32).
    const int64_t rest = 1451 - int64_t(n);
    if (rest == 0) return 0;
    if (rest < 0) return rest > -1460 ? Trapezoid(rest + 1460) : Uniform(32);
    if (n > 900) return Uniform(size_t(rest));
    return Trapezoid(rest);
  }

  void DataBlock(Bytes& out, std::span<const std::byte> data, size_t full) {
    const size_t r = PaddingFor(data.size(), full);
    const Bytes key = BlockKey(user_->key, pack_id_++);
    // Framing is 2 bytes of length, 2 of its MAC, 1 of padding field and 4 of closing MAC; from r
    // = 128 the field takes 3 bytes.
    const size_t total = data.size() + r + (r < 128 ? 9 : 11);
    const size_t begin = out.size();
    tools::PutLE16(out, static_cast<uint16_t>(total));
    auto len_mac = v_.hmac(key, std::span(out).subspan(begin, 2));
    out.insert(out.end(), len_mac.begin(), len_mac.begin() + 2);
    if (r < 128) {
      out.push_back(std::byte(r + 1));
    } else {
      out.push_back(std::byte{0xFF});
      tools::PutLE16(out, static_cast<uint16_t>(r + 3));
    }
    const size_t pad = out.size();
    out.resize(pad + r);
    if (r > 0) common::frame::RandomBytes(std::span(out).subspan(pad));
    out.insert(out.end(), data.begin(), data.end());
    auto mac = v_.hmac(key, std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 4);
  }

  const Variant v_;
  std::shared_ptr<const UserData> user_;
  AuthData auth_;
  uint32_t pack_id_ = 1, recv_id_ = 1;
};

class AuthAES128 final : public Protocol {
 public:
  AuthAES128(const Base& base, bool sha1)
      : base_(base),
        v_{sha1 ? "auth_aes128_sha1" : "auth_aes128_md5", sha1 ? tools::HmacSHA1 : tools::HmacMD5},
        user_(std::make_shared<const UserData>(ParseUser(base, v_.salt, sha1 ? tools::SHA1Sum : tools::MD5Sum))) {}
  std::unique_ptr<protocol::Codec> NewStream(std::span<const std::byte> iv, bool server) override {
    return std::make_unique<Codec>(base_, v_, user_, server ? AuthData{} : auth_.Next(), iv, server);
  }
  std::unique_ptr<protocol::Codec> NewPacket(bool server) override {
    return std::make_unique<Codec>(base_, v_, user_, AuthData{}, std::span<const std::byte>{}, server);
  }

 private:
  const Base base_;
  // Must stay declared before user_, whose initializer reads v_.salt.
  const Variant v_;
  std::shared_ptr<const UserData> user_;
  SharedAuth auth_;
};

}  // namespace aes128

ProtocolPtr NewAuthAES128(const Base& base, bool sha1) { return std::make_shared<aes128::AuthAES128>(base, sha1); }

}  // namespace ferrox::transport::ssr::protocol
