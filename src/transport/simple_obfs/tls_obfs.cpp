/*
 * Makes a stream look like the client side of a TLS session; nothing is encrypted here. Write
 * frames all its pieces into one string, the connection's first piece inside the hello built by
 * AppendClientHello and the others behind 5-byte record headers. Read keeps its progress in the
 * object: it gathers a header in head_, moves the length from that header's last two bytes into
 * remain_, then hands out payload until remain_ is zero.
 */
#include "transport/simple_obfs/tls_obfs.hpp"

#include <cstring>
#include <string_view>

#include "common/frame/aead.hpp"
#include "common/buf/pooled_buffer.hpp"
#include "base/process_clock.hpp"

namespace ferrox::transport::simple_obfs {
namespace {

using namespace std::string_view_literals;

// The server's fake ServerHello, ChangeCipherSpec and the first record's type and version.
constexpr size_t kFirstSkip = 105;
constexpr size_t kRecordSkip = 3;

constexpr uint8_t kCipherSuites[] = {
    0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
    0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a,
    0xc0, 0x14, 0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d,
    0x00, 0x3c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0xff};
// EC point formats, supported groups, signature algorithms, encrypt-then-MAC, extended master
// secret.
constexpr uint8_t kTailExtensions[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      //
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  //
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01,  //
    0x05, 0x02, 0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02,  //
    0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,                                      //
    0x00, 0x16, 0x00, 0x00,                                                              //
    0x00, 0x17, 0x00, 0x00};

void Put16(std::string& out, size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
template <size_t N>
void PutBytes(std::string& out, const uint8_t (&b)[N]) {
  out.append(reinterpret_cast<const char*>(b), N);
}
// The local array holds 32 bytes, so n must not exceed that; the callers pass 28 and 32.
void PutRandom(std::string& out, size_t n) {
  std::byte r[32];
  common::frame::RandomBytes(std::span(r, n));
  out.append(reinterpret_cast<const char*>(r), n);
}

}  // namespace

void TLSObfs::AppendClientHello(std::string& out, std::span<const std::byte> piece) const {
  const size_t d = piece.size(), s = server_.size();
  out += '\x16';
  out += "\x03\x01";
  // 212 is the 4-byte handshake header plus 208 fixed body bytes. A 100-byte piece and an 11-byte
  // server name give a record length of 323 and a handshake length of 319.
  Put16(out, 212 + d + s);
  out += '\x01';
  out += '\x00';
  Put16(out, 208 + d + s);
  out += "\x03\x03";
  const auto now = static_cast<uint32_t>(ProcessNow().Unix());
  Put16(out, now >> 16);
  Put16(out, now & 0xffff);
  PutRandom(out, 28);
  out += '\x20';
  PutRandom(out, 32);
  Put16(out, sizeof kCipherSuites);
  PutBytes(out, kCipherSuites);
  out += "\x01";
  out += '\x00';
  // The 79 fixed bytes are 4 of ticket extension header, 9 around the server name and 66 of
  // kTailExtensions; resizing any of them means changing 79, 208 and 212 together.
  Put16(out, 79 + d + s);
  // The sv suffix keeps the zero byte; a plain literal would end at it.
  out += "\x00\x23"sv;
  Put16(out, d);
  out.append(reinterpret_cast<const char*>(piece.data()), d);
  out += "\x00\x00"sv;
  Put16(out, s + 5);
  Put16(out, s + 3);
  out += '\x00';
  Put16(out, s);
  out += server_;
  PutBytes(out, kTailExtensions);
}

Task<IoResult> TLSObfs::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{};
  std::string out;
  out.reserve(data.size() + data.size() / kMaxTLSPiece * 5 + 5 + (first_request_ ? 256 + server_.size() : 0));
  for (size_t off = 0; off < data.size(); off += kMaxTLSPiece) {
    auto piece = data.subspan(off, std::min(kMaxTLSPiece, data.size() - off));
    if (first_request_) {
      AppendClientHello(out, piece);
      first_request_ = false;
      continue;
    }
    out += "\x17\x03\x03";
    Put16(out, piece.size());
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  // The caller is told its own byte count, not the larger framed one, and 0 on any error.
  IoResult r = co_await inner_->Write(std::string_view(out));
  co_return IoResult{r.err ? 0 : data.size(), r.err};
}

Task<IoResult> TLSObfs::Read(std::span<std::byte> buf) {
  for (;;) {
    if (remain_ > 0) {
      IoResult r = co_await inner_->Read(buf.first(std::min(buf.size(), remain_)));
      remain_ -= r.n;
      if (r.err.IsEOF() && remain_ > 0) r.err = Error::UnexpectedEOF();
      co_return r;
    }
    const size_t need = (first_response_ ? kFirstSkip : kRecordSkip) + 2;
    while (head_have_ < need) {
      IoResult r = co_await inner_->Read(std::span(head_).subspan(head_have_, need - head_have_));
      head_have_ += r.n;
      // An error arriving with the last needed byte is passed over here. EOF is a normal end only
      // before the first header byte.
      if (head_have_ < need && r.err) {
        co_return IoResult{0, r.err.IsEOF() && head_have_ > 0 ? Error::UnexpectedEOF() : r.err};
      }
    }
    first_response_ = false;
    head_have_ = 0;
    remain_ = static_cast<size_t>(head_[need - 2]) << 8 | static_cast<size_t>(head_[need - 1]);
  }
}

}  // namespace ferrox::transport::simple_obfs
