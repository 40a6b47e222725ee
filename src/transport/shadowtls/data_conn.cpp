/*
 * Carries the inner stream in TLS application-data records once the handshake is over. Both Read
 * methods loop over whole records, drop late ones left from the real session, and park the
 * accepted data in held_ until callers have drained it through CopyHeld. Both Write methods
 * collect all records of one call in out_ and send them with a single write. V3Conn keeps one
 * running MAC per direction, so records must be processed strictly in wire order.
 */
#include "transport/shadowtls/data_conn.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowtls {
namespace {

constexpr size_t kTag = 4;

bool SameTag(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

Error FrameError() { return Error::New("shadowtls: frame authentication failed"); }

}  // namespace

const Error& ErrUnexpectedContentType() {
  static const Error err = Error::Sentinel("unexpected tls content type");
  return err;
}

// Needs off <= held.size(); once the two are equal everything has been handed out and Read fetches
// the next record.
size_t CopyHeld(const Bytes& held, size_t& off, std::span<std::byte> buf) {
  const size_t n = std::min(buf.size(), held.size() - off);
  std::memcpy(buf.data(), held.data() + off, n);
  off += n;
  return n;
}

V3Conn::V3Conn(common::net::ConnPtr raw, RunningMac send, RunningMac receive, std::optional<RunningMac> residual,
               bool tls12)
    : WrapperConn(std::move(raw)),
      send_(std::move(send)),
      receive_(std::move(receive)),
      residual_(std::move(residual)),
      tls12_(tls12) {}

Task<IoResult> V3Conn::Read(std::span<std::byte> buf) {
  // A loop, not an if: a record with a tag but no data leaves held_ empty, and returning 0 bytes
  // without an error would tell the caller nothing.
  while (held_off_ == held_.size()) {
    auto rec = co_await ReadRecord(*inner_);
    if (!rec) co_return IoResult{0, rec.error()};
    Bytes& r = *rec;
    if (r[0] == kAlert) co_return IoResult{0, Error::EOF_()};
    const ByteView body = ByteView(r).subspan(kHeaderSize);
    if (r[0] != kApplicationData || r[1] != 0x03 || r[2] != 0x03 || body.size() < kTag) {
      co_return IoResult{0, co_await Fail()};
    }
    const ByteView tag = body.first(kTag), data = body.subspan(kTag);
    if (residual_) {
      // Tried on a copy, so a record that does not match leaves the residual chain untouched.
      // Unlike receive_, this chain takes in only the data and not the tag, just as
      // RewriteServerRecord builds it.
      RunningMac probe(*residual_);
      probe.Update(data);
      if (SameTag(probe.Tag(kTag), tag)) {
        *residual_ = std::move(probe);
        continue;
      }
      // The first mismatch ends the filter for good, and the same record then has to pass the
      // receive_ check below.
      residual_.reset();
    }
    receive_.Update(data);
    if (!SameTag(receive_.Tag(kTag), tag)) co_return IoResult{0, co_await Fail()};
    // The tag joins the chain after the comparison, mirroring Write; without it the next frame's
    // tag would not match.
    receive_.Update(tag);
    held_.assign(data.begin(), data.end());
    held_off_ = 0;
  }
  co_return IoResult{CopyHeld(held_, held_off_, buf), {}};
}

Task<Error> V3Conn::Fail() {
  if (tls12_) {
    // What a TLS 1.2 AES-GCM session's encrypted alert looks like on the wire.
    Bytes alert = {kAlert, 0x03, 0x03, 0x00, 0x1a};
    // 0x1a is 26, so 26 random bytes follow the 5-byte header, 31 in all.
    alert.resize(alert.size() + 0x1a);
    common::frame::RandomBytes(std::as_writable_bytes(std::span(alert).subspan(kHeaderSize)));
    co_await WriteAll(*inner_, alert);
  }
  inner_->Close();
  co_return FrameError();
}

Task<IoResult> V3Conn::Write(std::span<const std::byte> data) {
  out_.clear();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // Runs at least once, so an empty write still sends a record that holds only the tag. With 16320
  // bytes per chunk, 20000 bytes become records of 16320 and 3680 data bytes.
  do {
    const auto chunk = bytes.first(std::min(bytes.size(), kMaxWriteChunk));
    bytes = bytes.subspan(chunk.size());
    send_.Update(chunk);
    const Bytes tag = send_.Tag(kTag);
    send_.Update(tag);
    AppendRecord(out_, kApplicationData, tag, chunk);
  } while (!bytes.empty());
  if (Error e = co_await WriteAll(*inner_, out_)) co_return IoResult{0, e};
  co_return IoResult{data.size(), {}};
}

V2Conn::V2Conn(common::net::ConnPtr raw, Bytes first_mac, std::shared_ptr<Probe> probe)
    : WrapperConn(std::move(raw)), first_mac_(std::move(first_mac)), probe_(std::move(probe)), probing_(probe_ != nullptr) {}

// Stop can be reached from Read, Close and here, so a Probe has to accept repeated calls.
V2Conn::~V2Conn() {
  if (probe_) probe_->Stop();
}

Error V2Conn::Close() {
  if (probe_) probe_->Stop();
  return inner_->Close();
}

Task<IoResult> V2Conn::Read(std::span<std::byte> buf) {
  while (held_off_ == held_.size()) {
    auto rec = co_await ReadRecord(*inner_);
    if (!rec) co_return IoResult{0, rec.error()};
    if (probing_) {
      if (co_await probe_->IsResidual(*rec)) continue;
      probe_->Stop();
      probing_ = false;
    }
    if ((*rec)[0] != kApplicationData) {
      inner_->Close();
      co_return IoResult{0, ErrUnexpectedContentType()};
    }
    held_.assign(rec->begin() + kHeaderSize, rec->end());
    held_off_ = 0;
  }
  co_return IoResult{CopyHeld(held_, held_off_, buf), {}};
}

Task<IoResult> V2Conn::Write(std::span<const std::byte> data) {
  out_.clear();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  do {
    const auto chunk = bytes.first(std::min(bytes.size(), kMaxWriteChunk));
    bytes = bytes.subspan(chunk.size());
    AppendRecord(out_, kApplicationData, first_mac_, chunk);
    // Only the first record written carries the MAC; from then on the prefix is empty.
    first_mac_.clear();
  } while (!bytes.empty());
  if (Error e = co_await WriteAll(*inner_, out_)) co_return IoResult{0, e};
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::shadowtls
