#include "common/frame/framed_conn.hpp"

#include <array>
#include <cstring>

#include "common/buf/buffer.hpp"

namespace ferrox::common::frame {
namespace {

// The receive buffer holds two of the largest frames, so that one read of the wrapped connection
// usually brings a whole frame and the start of the next; the send buffer takes a relay chunk
// (32 KiB of payload) with its framing in one write.
constexpr size_t kRecvCap = 65536;
constexpr size_t kSendCap = 65536;
// Until the peer's prefix is in, the receive buffer is a small one: a server holds many connections
// that have sent a byte or two and may never send a frame, and each would otherwise hold a full
// buffer. The first read of a real peer brings its prefix, or a frame larger than the small buffer;
// the buffer grows at the next fill.
constexpr size_t kFirstRecvCap = 2048;
constexpr size_t kMaxPrefix = 64;

const Error& ErrFrameTooLarge() {
  static const Error err = Error::Sentinel("frame too large");
  return err;
}

}  // namespace

FramedConn::FramedConn(net::ConnPtr inner, FrameLayout read_layout, FrameLayout write_layout)
    : LayerConn(std::move(inner)), read_(read_layout), write_(write_layout) {}

FramedConn::~FramedConn() = default;

size_t FramedConn::Missing() const {
  const size_t have = raw_end_ - raw_begin_;
  size_t need = !opener_ ? read_.prefix : have_header_ ? body_ : read_.header;
  return need > have ? need - have : 0;
}

IoResult FramedConn::Drain(std::span<std::byte> out) {
  size_t n = 0;
  auto deliver = [&] {
    size_t k = std::min(out.size() - n, plain_end_ - plain_begin_);
    if (k == 0) return;
    std::memcpy(out.data() + n, rx_.data() + plain_begin_, k);
    plain_begin_ += k;
    n += k;
  };
  deliver();
  while (n < out.size() && Missing() == 0 && rx_) {
    std::byte* raw = rx_.data() + raw_begin_;
    if (!opener_) {
      auto opener = MakeOpener({raw, read_.prefix});
      if (!opener) return {n, opener.error()};
      opener_ = std::move(*opener);
      raw_begin_ += read_.prefix;
    } else if (!have_header_) {
      auto body = opener_->OpenHeader({raw, read_.header});
      raw_begin_ += read_.header;
      if (!body) return {n, body.error()};
      if (*body + read_.header > kRecvCap) return {n, ErrFrameTooLarge()};
      have_header_ = true;
      body_ = *body;
    } else {
      auto plain = opener_->OpenBody({raw, body_});
      raw_begin_ += body_;
      have_header_ = false;
      if (!plain) return {n, plain.error()};
      plain_begin_ = static_cast<size_t>(plain->data() - rx_.data());
      plain_end_ = plain_begin_ + plain->size();
      deliver();
    }
  }
  return {n, {}};
}

Task<Error> FramedConn::Fill() {
  if (!rx_) {
    rx_ = buf::PooledBuffer::Get(opener_ ? kRecvCap : kFirstRecvCap);
    raw_begin_ = raw_end_ = plain_begin_ = plain_end_ = 0;
  } else if (rx_.size() < kRecvCap && (opener_ || raw_end_ - raw_begin_ == rx_.size())) {
    // The peer's prefix is in, or a frame outgrew the small buffer (layers whose frames carry no
    // prefix of their own): the full buffer from now on.
    auto full = buf::PooledBuffer::Get(kRecvCap);
    std::memcpy(full.data(), rx_.data() + raw_begin_, raw_end_ - raw_begin_);
    raw_end_ -= raw_begin_;
    raw_begin_ = plain_begin_ = plain_end_ = 0;
    rx_ = std::move(full);
  } else if (raw_begin_ > 0) {
    // A fill is needed only when less than one frame is left and nothing is pending: moving that
    // rest to the front keeps every read of the wrapped connection as large as it can be.
    std::memmove(rx_.data(), rx_.data() + raw_begin_, raw_end_ - raw_begin_);
    raw_end_ -= raw_begin_;
    raw_begin_ = 0;
  }
  IoResult r = co_await inner_->Read(rx_.span().subspan(raw_end_));
  raw_end_ += r.n;
  co_return r.err;
}

Task<IoResult> FramedConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    if (read_err_) co_return IoResult{0, read_err_};
    if (deferred_err_) co_return IoResult{0, std::exchange(deferred_err_, {})};
    IoResult got = Drain(buf);
    if (got.err) {
      if (!Recoverable(got.err)) read_err_ = got.err;
      if (got.n > 0) {
        // The bytes decoded before the failing frame go out now, the error with the next read.
        if (!read_err_) deferred_err_ = got.err;
        co_return IoResult{got.n, {}};
      }
      co_return IoResult{0, got.err};
    }
    if (got.n > 0) {
      if (plain_begin_ == plain_end_ && raw_begin_ == raw_end_ && !have_header_) {
        rx_.reset();  // nothing partial or pending: the buffer goes back until the next read
      }
      co_return got;
    }
    // (Not a conditional expression: g++ 12 destroys a temporary twice around a co_await there.)
    Error err;
    if (fill_err_) {
      err = std::exchange(fill_err_, {});
    } else {
      err = co_await Fill();
    }
    if (!err) continue;
    if (Missing() == 0) {
      // Bytes that came with the error are decoded first; the error follows.
      fill_err_ = err;
      continue;
    }
    if (err.IsEOF() && (raw_end_ > raw_begin_ || have_header_)) err = Error::UnexpectedEOF();
    // A deadline or a cancellation only cuts this read; the partial frame stays for the next.
    if (!err.IsTimeout() && !err.IsKind(ErrorKind::kCanceled)) read_err_ = err;
    co_return IoResult{0, err};
  }
}

std::vector<std::byte> FramedConn::TakePending() {
  std::vector<std::byte> out;
  if (!rx_) return out;
  out.assign(rx_.data() + plain_begin_, rx_.data() + plain_end_);
  out.insert(out.end(), rx_.data() + raw_begin_, rx_.data() + raw_end_);
  rx_.reset();
  raw_begin_ = raw_end_ = plain_begin_ = plain_end_ = 0;
  have_header_ = false;
  return out;
}

Task<IoResult> FramedConn::Write(std::span<const std::byte> data) {
  if (write_err_) co_return IoResult{0, write_err_};
  // An empty write sends nothing: a frame of no payload means something else to some peers.
  if (data.empty()) co_return IoResult{};
  if (!sealer_) {
    std::array<std::byte, kMaxPrefix> prefix;
    auto sealer = MakeSealer(std::span(prefix).first(write_.prefix));
    if (!sealer) co_return IoResult{0, sealer.error()};
    if (write_.prefix > 0) {
      // The prefix leaves in a write of its own.
      IoResult r = co_await inner_->Write(std::span<const std::byte>(prefix.data(), write_.prefix));
      if (r.err) {
        write_err_ = r.err;
        co_return IoResult{0, r.err};
      }
    }
    sealer_ = std::move(*sealer);
  }
  auto tx = buf::PooledBuffer::Get(kSendCap);
  size_t done = 0;
  while (done < data.size()) {
    size_t off = 0;
    while (done < data.size()) {
      // A frame larger than what is left of the send buffer is cut to fit: a protocol whose largest
      // frame exceeds the buffer still moves forward, in smaller frames.
      const size_t room = tx.size() - off;
      if (room <= write_.header + write_.trailer) break;
      size_t n = std::min({write_.max_payload, data.size() - done, room - write_.header - write_.trailer});
      size_t frame = write_.header + n + write_.trailer;
      std::memcpy(tx.data() + off + write_.header, data.data() + done, n);
      sealer_->Seal(tx.span().subspan(off, frame), n);
      off += frame;
      done += n;
    }
    IoResult r = co_await inner_->Write(tx.span().first(off));
    if (r.err) {
      write_err_ = r.err;
      co_return IoResult{done, r.err};
    }
  }
  co_return IoResult{done, {}};
}

Task<Error> FramedConn::WriteBuffer(buf::Buffer& buffer) {
  const size_t n = buffer.Len();
  if (sealer_ && !write_err_ && n > 0 && n <= write_.max_payload && buffer.FrontHeadroom() >= write_.header &&
      buffer.RearHeadroom() >= write_.trailer) {
    buffer.ExtendHeader(write_.header);
    buffer.OverCap(write_.trailer);
    buffer.Extend(write_.trailer);
    sealer_->Seal(buffer.Bytes(), n);
    Error err = co_await inner_->WriteBuffer(buffer);
    if (err) write_err_ = err;
    co_return err;
  }
  IoResult r = co_await Write(buffer.Bytes());
  buffer.Release();
  co_return r.err;
}


}  // namespace ferrox::common::frame
