/*
 * Puts a codec between a connection and its user, so that payload is turned into wire form on the
 * way out and back on the way in. PickProtocol finds a plugin by name and has it made; the
 * plugin's StreamConn and PacketConn then ask it for a codec and wrap the connection, or hand it
 * back as it came when there is none. The stream wrapper buffers partial blocks and unread
 * plaintext between reads, while the datagram wrapper treats each packet by itself. The remaining
 * functions serve the codecs: failure state, the authentication record, connection ids, the user
 * identity and the size of the first header's payload.
 */
#include "transport/ssr/protocol/protocol.hpp"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>

#include "base/text.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/convert/base64.hpp"
#include "common/frame/aead.hpp"
#include "common/net/packet/opened.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/utils/fastrand.hpp"
#include "log/log.hpp"
#include "base/process_clock.hpp"
#include "transport/shadowsocks/core/cipher.hpp"

namespace ferrox::transport::ssr::protocol {
namespace {

namespace net = common::net;

constexpr size_t kReadChunk = 32768;

// The record key: Kdf of the user key in base64 followed by the salt.
Bytes RecordKey(std::span<const std::byte> user_key, std::string_view salt) {
  // The hashed text holds the key's base64 characters, not its raw bytes, with the salt directly
  // after them. Both ends must build the same text or the record will not decrypt.
  std::string text = common::convert::Base64Encode({reinterpret_cast<const char*>(user_key.data()), user_key.size()},
                                                   common::convert::Base64Alphabet::kStd);
  text += salt;
  // AES-128 takes 16 key bytes, and AesBlock passes the key on as a bare pointer without checking
  // its length.
  return shadowsocks::core::Kdf(text, 16);
}

void AesBlock(std::span<const std::byte> key, std::span<std::byte, 16> block, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                    encrypt ? 1 : 0);
  // With padding on, a decrypting update would hold its only block back for a final call. Turning
  // it off lets one update yield all 16 bytes in either direction.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  auto* p = reinterpret_cast<unsigned char*>(block.data());
  EVP_CipherUpdate(ctx, p, &n, p, 16);
  EVP_CIPHER_CTX_free(ctx);
}

// Holds two buffers: under_ keeps wire bytes that do not yet make a complete block, and decoded_
// keeps plaintext of which the first decoded_at_ bytes have been handed out. Read goes to the
// connection below only once decoded_ is used up.
class SsrStreamConn final : public net::WrapperConn {
 public:
  SsrStreamConn(net::ConnPtr inner, std::unique_ptr<Codec> codec) : WrapperConn(std::move(inner)), codec_(std::move(codec)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override {
    // Reads on until a block completes: an empty read would look like the end of the stream.
    while (decoded_.size() == decoded_at_) {
      // The exchange clears the stored error, so it is reported once, after all plaintext decoded
      // before it.
      if (pending_err_) co_return IoResult{0, std::exchange(pending_err_, {})};
      decoded_.clear();
      decoded_at_ = 0;
      auto tmp = common::buf::PooledBuffer::Get(kReadChunk);
      IoResult r = co_await WrapperConn::Read(tmp.span().first(kReadChunk));
      if (r.err) co_return IoResult{0, r.err};
      // New bytes go behind whatever Decode left, so a block split over several reads becomes
      // whole here.
      under_.insert(under_.end(), tmp.data(), tmp.data() + r.n);
      if (Error err = codec_->Decode(decoded_, under_)) {
        // Plaintext that came before the failure is delivered first. If Decode appends 100 bytes
        // and then fails, the caller gets those 100 and meets the error on the read after them.
        if (decoded_.empty()) co_return IoResult{0, err};
        pending_err_ = err;
      }
    }
    // A small buffer takes only a part: with 100 decoded bytes and room for 60, this call returns
    // 60 and the next one 40 without reading from below.
    const size_t n = std::min(buf.size(), decoded_.size() - decoded_at_);
    std::memcpy(buf.data(), decoded_.data() + decoded_at_, n);
    decoded_at_ += n;
    co_return IoResult{n, {}};
  }
  using WrapperConn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    Bytes out;
    if (Error err = codec_->Encode(out, data)) co_return IoResult{0, err};
    if (!out.empty()) {
      IoResult r = co_await WrapperConn::Write(out);
      if (r.err) co_return IoResult{0, r.err};
    }
    // Counts the caller's bytes, not the encoded ones, whose number differs through headers and
    // padding.
    co_return IoResult{data.size(), {}};
  }
  // A reader going around this object would also miss the plaintext still waiting in decoded_.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::unique_ptr<Codec> codec_;
  Bytes decoded_, under_;
  size_t decoded_at_ = 0;
  Error pending_err_;
};

class PacketConnImpl final : public net::packet::PacketWrapper {
 public:
  PacketConnImpl(net::PacketConnPtr inner, std::unique_ptr<Codec> codec)
      : PacketWrapper(std::move(inner)), codec_(std::move(codec)) {}

  Task<IoResult> WriteTo(std::span<const std::byte> data, const net::Addr& to) override {
    Bytes out;
    if (Error err = codec_->EncodePacket(out, data)) co_return IoResult{0, err};
    IoResult r = co_await PacketWrapper::WriteTo(out, to);
    // The count is that of the payload, not of the encoded datagram.
    co_return IoResult{data.size(), r.err};
  }
  Task<ReadFromResult> ReadFrom(std::span<std::byte> buf) override {
    ReadFromResult r = co_await PacketWrapper::ReadFrom(buf);
    if (r.err) co_return r;
    auto plain = codec_->DecodePacket(buf.first(r.n));
    // A datagram that fails to decode still reports its sender and its undecoded size along with
    // the error.
    if (!plain) co_return ReadFromResult{r.n, std::move(r.from), plain.error()};
    // The plaintext can be a view into buf itself, as with the default DecodePacket, so the copy
    // must allow overlap.
    std::memmove(buf.data(), plain->data(), plain->size());
    co_return ReadFromResult{plain->size(), std::move(r.from), {}};
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    auto r = co_await PacketWrapper::WaitReadFrom();
    if (r.err) co_return r;
    auto plain = codec_->DecodePacket(r.data);
    co_return net::packet::OpenedInPlace(std::move(r), plain);
  }
  // Every datagram passes the codec: nothing may read or write around it.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  std::unique_ptr<Codec> codec_;
};

// Returning no codec makes StreamConn and PacketConn give back the connection unwrapped.
class Origin final : public Protocol {
 public:
  std::unique_ptr<Codec> NewStream(std::span<const std::byte>, bool) override { return nullptr; }
  std::unique_ptr<Codec> NewPacket(bool) override { return nullptr; }
};

}  // namespace

// A false result leaves both buffers untouched, so the caller can go on to decode normally.
bool BlockCodec::PassRaw(Bytes& out, Bytes& in) {
  if (!raw_) return false;
  out.insert(out.end(), in.begin(), in.end());
  in.clear();
  return true;
}

// Clearing the input keeps the rejected bytes from being decoded again on the next call. The flag
// is overwritten either way, so passing false also ends an earlier raw mode.
Error BlockCodec::Fail(Bytes& in, const Error& err, bool raw) {
  in.clear();
  raw_ = raw;
  return err;
}

Bytes BlockCodec::HeaderKey() const {
  Bytes key = iv_;
  key.insert(key.end(), base_.Key.begin(), base_.Key.end());
  return key;
}

void AuthData::Put(Bytes& out) const {
  tools::PutLE32(out, static_cast<uint32_t>(ProcessNow().Unix()));
  out.insert(out.end(), client_id.begin(), client_id.end());
  tools::PutLE32(out, connection_id);
}

void AuthData::PutEncrypted(Bytes& out, std::span<const std::byte> user_key, std::string_view salt, uint16_t first,
                            uint16_t second) const {
  Bytes block;
  Put(block);
  tools::PutLE16(block, first);
  tools::PutLE16(block, second);
  // Put writes 12 bytes and the two values add 4, which makes exactly one AES block. A change to
  // the size of Put's record breaks this fixed span and the offsets in OpenEncrypted.
  AesBlock(RecordKey(user_key, salt), std::span<std::byte, 16>(block.data(), 16), true);
  out.insert(out.end(), block.begin(), block.end());
}

// Decrypts a copy, so the caller's record stays as it was. The time and ids in the first 12 bytes
// are not returned; bytes 0x34 0x12 at offset 12 give 0x1234 as the first value.
std::array<uint16_t, 2> OpenEncrypted(std::span<const std::byte, 16> record, std::span<const std::byte> user_key,
                                      std::string_view salt) {
  std::array<std::byte, 16> block;
  std::copy(record.begin(), record.end(), block.begin());
  AesBlock(RecordKey(user_key, salt), block, false);
  return {tools::LE16(block.data() + 12), tools::LE16(block.data() + 14)};
}

AuthData SharedAuth::Next() {
  std::lock_guard lock(mu_);
  // Zero marks the state before the first call. Renewing above 0xFF000000 keeps the increment
  // below from wrapping, and the new client id starts a fresh run of connection ids between 1 and
  // 0x1000000. The lock makes the check, the increment and the returned copy one step, so
  // concurrent connections get different ids.
  if (d_.connection_id > 0xFF000000u || d_.connection_id == 0) {
    common::frame::RandomBytes(d_.client_id);
    d_.connection_id = static_cast<uint32_t>(common::utils::FastRand64() >> 32) & 0xFFFFFF;
  }
  ++d_.connection_id;
  return d_;
}

UserData ParseUser(const Base& base, std::string_view protocol, tools::HashDigestMethod digest) {
  UserData u;
  auto parts = Split(base.Param, ':');
  if (parts.size() >= 2) {
    uint32_t id = 0;
    const auto& first = parts[0];
    auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), id);
    // The whole text before the colon must be a number that fits 32 bits: "12a", an empty id and
    // 4294967296 all end in the warning and the fallback below.
    if (ec != std::errc() || end != first.data() + first.size() || first.empty()) {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", protocol);
    } else {
      // Stored low byte first: id 258 becomes 02 01 00 00.
      for (int i = 0; i < 4; ++i) u.id[i] = std::byte(id >> (8 * i));
      auto key = std::as_bytes(std::span(parts[1]));
      u.key = digest ? digest(key) : Bytes(key.begin(), key.end());
      // The digest of an empty text is not empty, so the key is cleared to reach the fallback.
      if (parts[1].empty()) u.key.clear();
    }
  }
  // Without a usable key the proxy's own key is taken, and the id is random even if one was
  // parsed, as in "7:".
  if (u.key.empty()) {
    u.key = base.Key;
    common::frame::RandomBytes(u.id);
  }
  return u;
}

size_t GetDataLength(std::span<const std::byte> data) {
  size_t len = 30;
  if (data.size() >= 2) {
    // The lengths are those of a SOCKS-style address: type, address and two port bytes, with a
    // length byte for type 3. Only the low three bits select the type. A first byte of 3 followed
    // by 11 gives 15, to which 0 to 31 random bytes are added, so 15 to 46.
    switch (static_cast<uint8_t>(data[0]) & 7) {
      case 1: len = 7; break;
      case 3: len = static_cast<size_t>(data[1]) + 4; break;
      case 4: len = 19; break;
      default: len = 30;
    }
  }
  len += common::utils::FastRand64() % 32;
  // A write shorter than that goes into the header whole.
  return std::min(len, data.size());
}

net::ConnPtr Protocol::StreamConn(net::ConnPtr conn, std::span<const std::byte> iv, bool server) {
  auto codec = NewStream(iv, server);
  if (!codec) return conn;
  return std::make_shared<SsrStreamConn>(std::move(conn), std::move(codec));
}

net::packet::EnhancePacketConnPtr Protocol::PacketConn(net::packet::EnhancePacketConnPtr pc, bool server) {
  auto codec = NewPacket(server);
  if (!codec) return pc;
  return std::make_shared<PacketConnImpl>(std::move(pc), std::move(codec));
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  struct Row {
    std::string_view name;
    int overhead;
    ProtocolPtr (*make)(const Base&);
  };
  static constexpr Row kRows[] = {
      {"auth_aes128_md5", 9, [](const Base& b) { return NewAuthAES128(b, false); }},
      {"auth_aes128_sha1", 9, [](const Base& b) { return NewAuthAES128(b, true); }},
      {"auth_chain_a", 4, [](const Base& b) { return NewAuthChain(b, false); }},
      {"auth_chain_b", 4, [](const Base& b) { return NewAuthChain(b, true); }},
      {"auth_sha1_v4", 7, NewAuthSHA1V4},
      {"origin", 0, [](const Base&) { return ProtocolPtr(std::make_shared<Origin>()); }},
  };
  for (const auto& row : kRows) {
    if (row.name != name) continue;
    // Added before the plugin is made, so that the plugin sees the new total. The caller's Base
    // keeps it too: picking twice with the same Base adds it twice, while an unknown name leaves
    // it unchanged.
    base.Overhead += row.overhead;
    return row.make(base);
  }
  return Error::Format("protocol {} not supported", name);
}

}  // namespace ferrox::transport::ssr::protocol
