// auth_sha1_v4: blocks of [length BE][CRC-16 of it][padding field][data][Adler-32], the first client
// block an authentication block with a CRC over the key, the identifiers and an HMAC-SHA1 keyed
// with the IV and key.
#include <cstring>

#include "common/frame/aead.hpp"
#include "common/utils/fastrand.hpp"
#include "transport/ssr/protocol/protocol.hpp"

namespace ferrox::transport::ssr::protocol {
namespace sha1v4 {

using tools::Bytes;

constexpr std::string_view kSalt = "auth_sha1_v4";
// Pieces above 1200 bytes get no padding, so the largest block is 8100 + 9 = 8109 bytes, within
// the 8191 limit in Decode.
constexpr size_t kMaxBlockData = 8100;

const Error& ErrCrc() {
  static const Error e = Error::Sentinel("auth_sha1_v4 decode data wrong crc32");
  return e;
}
const Error& ErrLength() {
  static const Error e = Error::Sentinel("auth_sha1_v4 decode data wrong length");
  return e;
}
const Error& ErrAdler() {
  static const Error e = Error::Sentinel("auth_sha1_v4 decode data wrong adler32");
  return e;
}

// Gives 0 to 511 bytes up to n = 400, 0 to 255 up to 1200 and none beyond.
size_t RandDataLength(size_t n) {
  if (n > 1200) return 0;
  return common::utils::FastRand64() % (n > 400 ? 256 : 512);
}

void PutBE16(Bytes& out, uint16_t v) {
  out.push_back(std::byte(v >> 8));
  out.push_back(std::byte(v));
}

// r+1 then r bytes, or 0xFF, r+3 (BE) and r bytes.
void PutPadding(Bytes& out, size_t r) {
  if (r < 128) {
    out.push_back(std::byte(r + 1));
  } else {
    out.push_back(std::byte{0xFF});
    PutBE16(out, static_cast<uint16_t>(r + 3));
  }
  const size_t at = out.size();
  out.resize(at + r);
  if (r > 0) common::frame::RandomBytes(std::span(out).subspan(at));
}

// The offset of the data behind a padding field at `p` (relative to the block), or 0 when the
// field runs past `limit`.
size_t DataStart(const std::byte* block, size_t field_at, size_t limit) {
  const uint8_t first = static_cast<uint8_t>(block[field_at]);
  size_t field = first;
  if (first == 0xFF) {
    // Makes sure that the two size bytes lie before the limit ahead of reading them.
    if (field_at + 3 > limit) return 0;
    field = size_t(uint8_t(block[field_at + 1])) << 8 | uint8_t(block[field_at + 2]);
  }
  // The field counts its own bytes: at offset 4, a byte of 11 puts the data at 15, and 0xFF with
  // 203 puts it at 207. A count of 0 is refused, since even an empty padding field has its own
  // byte.
  if (field == 0 || field_at + field > limit) return 0;
  return field_at + field;
}

// Blocks carry no number here. The HMAC appears on the authentication block alone; later blocks
// have a CRC on the length and an Adler-32 on the content, both without a key.
class Codec final : public BlockCodec {
 public:
  Codec(const Base& base, AuthData auth, std::span<const std::byte> iv, bool server)
      : BlockCodec(base, iv, server), auth_(auth) {}

  Error Encode(Bytes& out, std::span<const std::byte> data) override {
    if (!server_ && !sent_header_) {
      const size_t h = GetDataLength(data);
      // Sent even when there is no data, because the server expects this block before any data
      // block.
      AuthBlock(out, data.first(h));
      sent_header_ = true;
      data = data.subspan(h);
    }
    Pieces(data, kMaxBlockData, [&](auto piece) { DataBlock(out, piece); });
    return {};
  }

  Error Decode(Bytes& out, Bytes& in) override {
    if (PassRaw(out, in)) return {};
    size_t at = 0;
    Error err;
    while (in.size() - at > 4) {
      const std::byte* b = in.data() + at;
      const size_t length = size_t(uint8_t(b[0])) << 8 | uint8_t(b[1]);
      if (server_ && !got_header_) {
        // 29 is the smallest authentication block: 6 bytes of length and CRC, 1 of padding field,
        // 12 of authentication data and 10 of HMAC. The bound also keeps the fixed offsets below
        // inside the block.
        if (length < 6 + 1 + 12 + 10 || length > 8191) {
          err = Fail(in, ErrLength(), true);
          break;
        }
        // Nothing is consumed, so the next call starts again at this block's length.
        if (in.size() - at < length) break;
        if (!AuthBlockValid(b, length)) {
          err = Fail(in, ErrAdler(), true);
          break;
        }
        const size_t start = DataStart(b, 6, length - 10);
        // The 12 bytes of authentication data follow the padding and must also end before the
        // HMAC.
        if (start == 0 || start + 12 > length - 10) {
          err = Fail(in, ErrLength(), true);
          break;
        }
        out.insert(out.end(), b + start + 12, b + length - 10);
        got_header_ = true;
        at += length;
        continue;
      }
      // Covers the two length bytes and keeps the low half of their CRC-32. Checking it first
      // avoids waiting on a corrupted length.
      if ((tools::Crc32({b, 2}) & 0xFFFF) != tools::LE16(b + 2)) {
        err = Fail(in, ErrCrc(), false);
        break;
      }
      if (length < 7 || length > 8191) {
        err = Fail(in, ErrLength(), true);
        break;
      }
      if (in.size() - at < length) break;
      // Covers everything before the checksum, including the length and the padding.
      if (tools::Adler32({b, length - 4}) != tools::LE32(b + length - 4)) {
        err = Fail(in, ErrAdler(), true);
        break;
      }
      const size_t start = DataStart(b, 4, length - 4);
      if (start == 0) {
        err = Fail(in, ErrLength(), true);
        break;
      }
      out.insert(out.end(), b + start, b + length - 4);
      at += length;
    }
    if (!err) in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    return err;
  }

 private:
  void AuthBlock(Bytes& out, std::span<const std::byte> data) {
    // The 12 bytes of authentication data count as payload when padding is chosen.
    const size_t r = RandDataLength(data.size() + 12);
    // For 100 data bytes and r = 50 the total is 179; from r = 128 the padding field is 2 bytes
    // longer, hence 31.
    const size_t total = data.size() + r + (r < 128 ? 29 : 31);
    const size_t begin = out.size();
    // CRC input of length, salt and key. Only the length is sent; the receiver supplies the other
    // two itself.
    Bytes check;
    PutBE16(check, static_cast<uint16_t>(total));
    check.insert(check.end(), reinterpret_cast<const std::byte*>(kSalt.data()),
                 reinterpret_cast<const std::byte*>(kSalt.data() + kSalt.size()));
    check.insert(check.end(), base_.Key.begin(), base_.Key.end());
    out.insert(out.end(), check.begin(), check.begin() + 2);
    tools::PutLE32(out, tools::Crc32(check));
    PutPadding(out, r);
    auth_.Put(out);
    out.insert(out.end(), data.begin(), data.end());
    // Computed last so that it covers the length, CRC, padding, authentication data and payload;
    // 10 of its bytes are sent.
    auto mac = tools::HmacSHA1(HeaderKey(), std::span(out).subspan(begin));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  // Rebuilds the CRC input of AuthBlock in the same order and tests it before the costlier HMAC.
  // The caller must have length bytes ready, at least 10.
  bool AuthBlockValid(const std::byte* b, size_t length) const {
    Bytes check(b, b + 2);
    check.insert(check.end(), reinterpret_cast<const std::byte*>(kSalt.data()),
                 reinterpret_cast<const std::byte*>(kSalt.data() + kSalt.size()));
    check.insert(check.end(), base_.Key.begin(), base_.Key.end());
    if (tools::Crc32(check) != tools::LE32(b + 2)) return false;
    auto mac = tools::HmacSHA1(HeaderKey(), {b, length - 10});
    return std::memcmp(mac.data(), b + length - 10, 10) == 0;
  }

  void DataBlock(Bytes& out, std::span<const std::byte> data) {
    const size_t r = RandDataLength(data.size());
    // 9 is 2 bytes of length, 2 of CRC, 1 of padding field and 4 of Adler-32.
    const size_t total = data.size() + r + (r < 128 ? 9 : 11);
    const size_t begin = out.size();
    PutBE16(out, static_cast<uint16_t>(total));
    tools::PutLE16(out, static_cast<uint16_t>(tools::Crc32(std::span(out).subspan(begin, 2))));
    PutPadding(out, r);
    out.insert(out.end(), data.begin(), data.end());
    tools::PutLE32(out, tools::Adler32(std::span(out).subspan(begin)));
  }

  AuthData auth_;
};

class AuthSHA1V4 final : public Protocol {
 public:
  explicit AuthSHA1V4(const Base& base) : base_(base) {}
  // Authentication data is drawn for client streams alone, as a server does not write an
  // authentication block.
  std::unique_ptr<protocol::Codec> NewStream(std::span<const std::byte> iv, bool server) override {
    return std::make_unique<Codec>(base_, server ? AuthData{} : auth_.Next(), iv, server);
  }
  // There is no datagram form of this protocol, so callers must be ready for a null codec.
  std::unique_ptr<protocol::Codec> NewPacket(bool) override { return nullptr; }

 private:
  const Base base_;
  SharedAuth auth_;
};

}  // namespace sha1v4

ProtocolPtr NewAuthSHA1V4(const Base& base) { return std::make_shared<sha1v4::AuthSHA1V4>(base); }

}  // namespace ferrox::transport::ssr::protocol
