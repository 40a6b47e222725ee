/*
 * Serves stream reads from a fixed buffer whose unread bytes lie in [r_, w_), refilled from the
 * source when needed. Read keeps an error that arrives with data in err_, so the data goes out
 * first. BufferedConn works through such a reader until ReadCached finds it empty and drops it;
 * reads then go straight to the inner connection, while Peek and Discard fail. CachedConn plays
 * out a given vector, then reads the inner connection.
 */
#include "common/net/buffered_conn.hpp"

#include <cstring>
#include <typeinfo>

namespace ferrox::common::net {
namespace {

const Error& ErrInvalidUnreadByte() {
  static const Error e = Error::Sentinel("UnreadByte without a byte read before it");
  return e;
}

}  // namespace

// Moving the unread bytes first joins up the free room: with r_ = 100 and w_ = 300, 200 bytes move
// to the front and 3896 are free. Callers come here with fewer than kSize bytes unread, or the
// source would get an empty span.
Task<Error> BufReader::FillOnce() {
  if (r_ > 0) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto res = co_await source_->Read(std::span(Buf() + w_, kSize - w_));
  w_ += res.n;
  co_return res.err;
}

Task<IoResult> BufReader::Read(std::span<std::byte> out) {
  if (out.empty()) co_return IoResult{0, Buffered() > 0 ? Error{} : std::exchange(err_, {})};
  if (r_ == w_) {
    if (err_) co_return IoResult{0, std::exchange(err_, {})};
    if (out.size() >= kSize) {
      // Large reads go straight to the source: no point copying through the buffer.
      auto res = co_await source_->Read(out);
      if (res.n > 0) last_byte_ = static_cast<int>(out[res.n - 1]);
      co_return res;
    }
    r_ = w_ = 0;
    Error err = co_await FillOnce();
    if (r_ == w_) co_return IoResult{0, err};
    err_ = err;
  }
  const size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.get() + r_, n);
  r_ += n;
  last_byte_ = static_cast<int>(out[n - 1]);
  co_return IoResult{n, {}};
}

Task<Result<std::byte>> BufReader::ReadByte() {
  while (r_ == w_) {
    if (err_) co_return std::exchange(err_, {});
    err_ = co_await FillOnce();
  }
  auto b = buf_[r_++];
  last_byte_ = static_cast<int>(b);
  co_return b;
}

Error BufReader::UnreadByte() {
  // With r_ at 0 and bytes waiting there is no slot in front of them. An empty buffer at r_ = 0,
  // as after a large direct read, takes the byte as its only content, and Buf() allocates it if
  // need be.
  if (last_byte_ < 0 || (r_ == 0 && w_ > 0)) return ErrInvalidUnreadByte();
  if (r_ > 0) {
    --r_;
  } else {
    w_ = 1;
  }
  Buf()[r_] = static_cast<std::byte>(last_byte_);
  last_byte_ = -1;
  return {};
}

Task<std::pair<std::span<const std::byte>, Error>> BufReader::Peek(size_t n) {
  // A refill may shift the unread bytes to the front and leave no slot before them, so UnreadByte
  // is refused until another read.
  last_byte_ = -1;
  Error err;
  if (n > kSize) {
    n = kSize;
    err = Error::New("buffered reader full");
  }
  while (w_ - r_ < n && !err_) err_ = co_await FillOnce();
  const size_t have = std::min(n, w_ - r_);
  // Peek(10) that gets 4 bytes and then end of stream returns those 4 with EOF, and the error is
  // spent. When enough bytes are there it stays pending.
  if (have < n && !err) err = std::exchange(err_, {});
  if (have == 0) co_return std::pair{std::span<const std::byte>(), err};
  co_return std::pair{std::span<const std::byte>(buf_.get() + r_, have), err};
}

Task<IoResult> BufReader::Discard(size_t n) {
  last_byte_ = -1;
  size_t done = 0;
  while (done < n) {
    if (r_ == w_) {
      if (err_) co_return IoResult{done, std::exchange(err_, {})};
      r_ = w_ = 0;
      err_ = co_await FillOnce();
      continue;
    }
    const size_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  co_return IoResult{done, {}};
}

std::span<const std::byte> BufReader::TakeBuffered() {
  std::span<const std::byte> out;
  if (w_ > r_) out = std::span<const std::byte>(buf_.get() + r_, w_ - r_);
  r_ = w_ = 0;
  last_byte_ = -1;
  return out;
}

bool BufReader::AppendData(std::span<const std::byte> data) {
  if (kSize - (w_ - r_) < data.size()) return false;
  // The test above counts all free room, this one only the tail. With r_ = 3000, w_ = 4000 and 500
  // new bytes, 3096 are free but just 96 behind w_, so the unread 1000 move first.
  if (kSize - w_ < data.size()) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (data.empty()) return true;
  std::memcpy(Buf() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

std::shared_ptr<BufferedConn> BufferedConn::New(ConnPtr conn) {
  // A connection that already buffers is wrapped once only. The class is final: its exact type
  // tells, without the hierarchy walk of a dynamic cast.
  if (const Conn* c = conn.get(); c != nullptr && typeid(*c) == typeid(BufferedConn)) {
    return std::static_pointer_cast<BufferedConn>(std::move(conn));
  }
  return std::make_shared<BufferedConn>(std::move(conn));
}

BufferedConn::BufferedConn(ConnPtr inner, std::shared_ptr<BufReader> reader, bool peeked)
    : WrapperConn(std::move(inner)),
      reader_(reader ? std::move(reader) : std::make_shared<BufReader>(inner_)),
      peeked_(peeked) {}

Task<IoResult> BufferedConn::Read(std::span<std::byte> buf) {
  if (!reader_) co_return co_await inner_->Read(buf);
  co_return co_await reader_->Read(buf);
}

// A call that hands out bytes keeps the reader; one that finds none drops it. Copying into cached_
// lets the view survive a refill of the reader.
std::span<const std::byte> BufferedConn::ReadCached() {
  if (!reader_) return {};
  if (reader_->Buffered() == 0) {
    reader_.reset();
    return {};
  }
  auto held = reader_->TakeBuffered();
  cached_.assign(held.begin(), held.end());
  return cached_;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  if (!reader_) {
    std::byte b;
    auto r = co_await inner_->Read(std::span(&b, 1));
    if (r.n == 1) co_return b;
    co_return r.err ? r.err : Error::EOF_();
  }
  co_return co_await reader_->ReadByte();
}

Error BufferedConn::UnreadByte() { return reader_ ? reader_->UnreadByte() : ErrInvalidUnreadByte(); }

Task<std::pair<std::span<const std::byte>, Error>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  if (!reader_) co_return std::pair{std::span<const std::byte>(), Error::New("buffered reader released")};
  co_return co_await reader_->Peek(n);
}

Task<IoResult> BufferedConn::Discard(size_t n) {
  if (!reader_) co_return IoResult{0, Error::New("buffered reader released")};
  co_return co_await reader_->Discard(n);
}

// Reads past the handed-over bytes continue from the reader's own source, not from `conn`, so both
// must draw on the same stream.
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader) {
  if (!reader || reader->Buffered() == 0) return conn;
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(conn); bc && bc->Reader() == reader) return conn;
  return std::make_shared<BufferedConn>(std::move(conn), std::move(reader), true);
}

// Held and inner bytes are not mixed in one call: 10 held bytes read 4 at a time come as 4, 4 and
// 2, and the fourth call reaches inner_.
Task<IoResult> CachedConn::Read(std::span<std::byte> buf) {
  if (off_ < data_.size()) {
    const size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    co_return IoResult{n, {}};
  }
  co_return co_await inner_->Read(buf);
}

std::span<const std::byte> CachedConn::ReadCached() {
  if (off_ == data_.size()) return {};
  std::span<const std::byte> out(data_.data() + off_, data_.size() - off_);
  off_ = data_.size();
  return out;
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<std::byte> data) {
  return std::make_shared<CachedConn>(std::move(conn), std::move(data));
}

}  // namespace ferrox::common::net
