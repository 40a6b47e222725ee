/*
 * Writes and reads the opening preamble, and wraps a connection so that its first records carry
 * random filler. A padded record is a four-byte header (data length, filler length), the data,
 * then the filler. PaddingConn counts records down separately for each direction, and once a count
 * reaches zero that direction passes bytes straight through. Reading is a small state machine kept
 * in members, so a record may arrive over many calls.
 */
#include "transport/mux/preamble.hpp"

#include <algorithm>

#include "common/net/read_full.hpp"
#include "common/utils/fastrand.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

namespace {

// The largest length the record header's two-byte field can hold.
constexpr size_t kMaxRecordData = 65535;

// The filler length the reference draws: 256..767.
uint16_t FillerLength() { return static_cast<uint16_t>(256 + common::utils::FastRand64() % 512); }

void PutU16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v));
}

void AppendFiller(std::vector<std::byte>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  common::utils::UnsafeRandRead(std::span(reinterpret_cast<uint8_t*>(out.data() + at), n));
}

}  // namespace

Result<Protocol> ProtocolFromName(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  if (name == "h2mux" || name.empty()) return Protocol::kH2Mux;
  return Error::New("unknown protocol: " + std::string(name));
}

void AppendPreamble(Protocol protocol, bool padding, std::vector<std::byte>& out) {
  out.push_back(std::byte{padding ? uint8_t{1} : uint8_t{0}});
  out.push_back(static_cast<std::byte>(protocol));
  if (!padding) return;
  out.push_back(std::byte{1});
  const uint16_t n = FillerLength();
  PutU16(out, n);
  AppendFiller(out, n);
}

Task<Result<Preamble>> ReadPreamble(net::Conn& conn, bool require_padding) {
  std::array<std::byte, 2> head;
  if (auto r = co_await net::ReadFull(conn, head); r.err) co_return r.err;
  const auto version = static_cast<uint8_t>(head[0]);
  const auto protocol = static_cast<uint8_t>(head[1]);
  if (version > 1) co_return Error::Format("unsupported version: {}", version);
  // Checked before the cast below, so `Protocol` only ever holds one of its three named values.
  if (protocol > 2) co_return Error::Format("unexpected protocol {}", protocol);
  Preamble p{static_cast<Protocol>(protocol), false};
  if (version == 1) {
    std::array<std::byte, 1> flag;
    if (auto r = co_await net::ReadFull(conn, flag); r.err) co_return r.err;
    p.padding = flag[0] != std::byte{0};
    if (p.padding) {
      std::array<std::byte, 2> len;
      if (auto r = co_await net::ReadFull(conn, len); r.err) co_return r.err;
      // The filler is read in full and thrown away, which leaves the connection at the first byte
      // after the preamble.
      std::vector<std::byte> filler(static_cast<size_t>(len[0]) << 8 | static_cast<size_t>(len[1]));
      if (auto r = co_await net::ReadFull(conn, filler); r.err) co_return r.err;
    }
  }
  // Version 0 has no flag byte and leaves `padding` false, so it is refused here as well.
  if (require_padding && !p.padding) co_return Error::New("non-padded connection rejected");
  co_return p;
}

PaddingConn::PaddingConn(net::ConnPtr inner, int records, std::vector<std::byte> prefix)
    : WrapperConn(std::move(inner)), read_records_(records), write_records_(records), prefix_(std::move(prefix)) {}

Task<IoResult> PaddingConn::Read(std::span<std::byte> buf) {
  // Inside a record, progress shows only as bytes delivered or an error, so a buffer without room
  // could keep the loop below turning.
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    // The count drops as soon as a header is complete, so it is already 0 while the last record's
    // body is outstanding; `in_record_` keeps that body from being read as raw bytes.
    if (!in_record_ && read_records_ == 0) co_return co_await inner_->Read(buf);
    auto r = co_await ReadRecord(buf);
    if (r.n > 0 || r.err) co_return r;
    // An empty record, or a record's end: go on to the next one (or to raw bytes).
  }
}

Task<IoResult> PaddingConn::ReadRecord(std::span<std::byte> buf) {
  // An end of stream inside a record means it was truncated, so it must not look like a clean
  // close.
  auto cut = [](Error e) { return e.IsEOF() ? Error::UnexpectedEOF() : e; };
  if (!in_record_) {
    // A header may come in parts: `header_have_` keeps the count between calls, and a short read
    // returns zero bytes so that Read tries again.
    auto r = co_await inner_->Read(std::span(header_).subspan(header_have_));
    header_have_ += r.n;
    if (header_have_ < header_.size()) {
      // The stream may end cleanly only between records.
      co_return IoResult{0, r.err && header_have_ > 0 ? cut(r.err) : r.err};
    }
    header_have_ = 0;
    data_left_ = static_cast<size_t>(header_[0]) << 8 | static_cast<size_t>(header_[1]);
    pad_left_ = static_cast<size_t>(header_[2]) << 8 | static_cast<size_t>(header_[3]);
    in_record_ = true;
    --read_records_;
  }
  if (data_left_ > 0) {
    // Never reads past the record's data, so filler can't reach the caller. With 300 data bytes
    // and a 200-byte buffer, calls give at most 200, then the rest.
    auto r = co_await inner_->Read(buf.first(std::min(buf.size(), data_left_)));
    data_left_ -= r.n;
    if (data_left_ == 0 && pad_left_ == 0) in_record_ = false;
    co_return IoResult{r.n, r.err ? cut(r.err) : Error{}};
  }
  // Filler is skipped on a later call than the data before it, so data is handed over without
  // waiting for it.
  std::array<std::byte, 1024> scratch;
  while (pad_left_ > 0) {
    auto r = co_await inner_->Read(std::span(scratch).first(std::min(scratch.size(), pad_left_)));
    pad_left_ -= r.n;
    if (r.err) co_return IoResult{0, cut(r.err)};
  }
  in_record_ = false;
  co_return IoResult{};
}

Task<IoResult> PaddingConn::Write(std::span<const std::byte> data) {
  if (write_records_ == 0 && prefix_.empty()) co_return co_await inner_->Write(data);
  wbuf_.clear();
  // Takes the prefix as the start of the buffer and leaves `prefix_` empty, so it goes out once,
  // in the same carrier write as the first data.
  wbuf_.swap(prefix_);
  size_t at = 0;
  // An empty write still produces one record with no data while records remain, hence the extra
  // condition and the break at the end.
  while (write_records_ > 0 && (at < data.size() || data.empty())) {
    const size_t d = std::min(kMaxRecordData, data.size() - at);
    const uint16_t q = FillerLength();
    PutU16(wbuf_, static_cast<uint16_t>(d));
    PutU16(wbuf_, q);
    wbuf_.insert(wbuf_.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + d));
    AppendFiller(wbuf_, q);
    at += d;
    --write_records_;
    if (data.empty()) break;
  }
  // What is left once the records run out follows unframed. With one record remaining, a
  // 70000-byte write sends 65535 bytes framed and 4465 raw.
  wbuf_.insert(wbuf_.end(), data.begin() + static_cast<ptrdiff_t>(at), data.end());
  auto r = co_await inner_->Write(wbuf_);
  if (write_records_ == 0) std::vector<std::byte>().swap(wbuf_);  // raw from now on
  if (r.err) co_return IoResult{0, r.err};
  // Counts the caller's bytes only, not headers, filler or prefix.
  co_return IoResult{data.size(), {}};
}

}  // namespace ferrox::transport::mux
