/*
 * Applies a stream cipher to a connection and to single datagrams. On a connection each direction
 * sets itself up on first use: the first read collects the peer's IV and builds reader_, and the
 * first write sends our IV and builds writer_. Later calls go on with those streams, so calls in
 * one direction must not overlap. Datagrams instead get a stream of their own that is dropped
 * afterwards. Nothing is authenticated, so altered data or a wrong key yields wrong bytes and no
 * error.
 */
#include "transport/shadowsocks/shadowstream/conn.hpp"

#include <cstring>

#include "common/buf/buffer.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowstream {
namespace {
// One pooled buffer per write call; larger writes go out in pieces of this size.
constexpr size_t kWriteChunk = 32768;
}  // namespace

const Error& ErrShortPacket() {
  static const Error err = Error::Sentinel("short packet");
  return err;
}

// With a 16-byte IV, 100 bytes of plaintext need 116 in dst, and the result is exactly those 116.
// The IV is written before the plaintext is read, so the plaintext must not lie in that first part
// of dst.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  if (dst.size() < iv + plaintext.size()) return common::buf::ErrShortBuffer();
  common::frame::RandomBytes(dst.first(iv));
  auto stream = cipher.Encrypter(dst.first(iv));
  if (!stream) return stream.error();
  (*stream)->XORKeyStream(dst.subspan(iv, plaintext.size()), plaintext);
  return dst.first(iv + plaintext.size());
}

Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> datagram, const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  // A datagram of exactly the IV's length passes and gives an empty body.
  if (datagram.size() < iv) return ErrShortPacket();
  auto stream = cipher.Decrypter(datagram.first(iv));
  if (!stream) return stream.error();
  auto body = datagram.subspan(iv);
  (*stream)->XORKeyStream(body, body);
  return body;
}

// Repeated calls return the same bytes, so what a caller saw early is what the first write sends.
// The span points into this object.
Result<std::span<const std::byte>> Conn::ObtainWriteIV() {
  if (!write_iv_drawn_) {
    common::frame::RandomBytes(std::span(write_iv_).first(cipher_->IVSize()));
    write_iv_drawn_ = true;
  }
  return std::span<const std::byte>(write_iv_.data(), cipher_->IVSize());
}

Task<Result<std::span<const std::byte>>> Conn::ObtainReadIV() {
  const size_t size = cipher_->IVSize();
  while (read_iv_have_ < size) {
    IoResult r = co_await inner_->Read(std::span(read_iv_).subspan(read_iv_have_, size - read_iv_have_));
    read_iv_have_ += r.n;
    // An error arriving with the last missing byte is not reported, as the IV is complete.
    // Otherwise the count is kept, and a later call asks only for the rest.
    if (read_iv_have_ < size && r.err) {
      // An end before any IV byte is a plain EOF; after, say, 10 of 16 bytes it is a truncated
      // stream.
      if (r.err.IsEOF() && read_iv_have_ > 0) co_return Error::UnexpectedEOF();
      co_return r.err;
    }
  }
  co_return std::span<const std::byte>(read_iv_.data(), size);
}

Task<IoResult> Conn::Read(std::span<std::byte> buf) {
  if (!reader_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return IoResult{0, iv.error()};
    auto stream = cipher_->Decrypter(*iv);
    if (!stream) co_return IoResult{0, stream.error()};
    reader_ = std::move(*stream);
  }
  IoResult r = co_await inner_->Read(buf);
  // Only the r.n bytes received may advance the keystream, or later reads would decrypt out of
  // step.
  reader_->XORKeyStream(buf.first(r.n), buf.first(r.n));
  co_return r;
}

Task<IoResult> Conn::Write(std::span<const std::byte> data) {
  if (write_err_) co_return IoResult{0, write_err_};
  if (!writer_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return IoResult{0, iv.error()};
    // The IV leaves in a write of its own; a failed one is sent again by the next write.
    IoResult r = co_await inner_->Write(*iv);
    if (r.err) co_return IoResult{0, r.err};
    auto stream = cipher_->Encrypter(*iv);
    if (!stream) co_return IoResult{0, stream.error()};
    writer_ = std::move(*stream);
  }
  // Checked after the IV step, so an empty first write still sends the IV.
  if (data.empty()) co_return IoResult{};
  auto out = common::buf::PooledBuffer::Get(std::min(data.size(), kWriteChunk));
  size_t done = 0;
  // 70000 bytes go out as 32768, 32768 and 4464. The keystream moves by n before the inner write,
  // so the loop relies on a write without error having taken all n bytes.
  while (done < data.size()) {
    size_t n = std::min(out.size(), data.size() - done);
    writer_->XORKeyStream(out.span().first(n), data.subspan(done, n));
    IoResult r = co_await inner_->Write(out.span().first(n));
    done += r.n;
    if (r.err) {
      write_err_ = r.err;  // the keystream has moved on: the stream cannot be resumed
      co_return IoResult{done, r.err};
    }
  }
  co_return IoResult{done, {}};
}


}  // namespace ferrox::transport::shadowsocks::shadowstream
