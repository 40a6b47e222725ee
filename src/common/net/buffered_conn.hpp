// Stream wrappers that hand out bytes read earlier before reading on: BufferedConn (a read-ahead
// buffer with peek, through which every inbound connection reaches the tunnel) and CachedConn
// (bytes given at construction first).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "common/net/wrapper_conn.hpp"

namespace ferrox::common::net {

// A read-ahead buffer of a fixed size over a connection, with the usual byte-stream reader
// operations. Not safe for concurrent readers.
class BufReader {
 public:
  static constexpr size_t kSize = 4096;
  // The buffer is taken when first needed: most connections through the tunnel never read ahead.
  explicit BufReader(ConnPtr source) : source_(std::move(source)) {}

  Task<IoResult> Read(std::span<std::byte> out);
  Task<Result<std::byte>> ReadByte();
  Error UnreadByte();
  // The next n bytes without consuming them (n at most kSize); fewer with the error that stopped
  // the filling.
  Task<std::pair<std::span<const std::byte>, Error>> Peek(size_t n);
  Task<IoResult> Discard(size_t n);
  size_t Buffered() const { return w_ - r_; }
  // The unread bytes, consumed.
  std::span<const std::byte> TakeBuffered();
  // Puts bytes behind the unread ones; false when they do not fit.
  bool AppendData(std::span<const std::byte> data);

 private:
  // One read of the source into the free room (after moving unread bytes to the front).
  Task<Error> FillOnce();
  std::byte* Buf() {
    if (!buf_) buf_.reset(new std::byte[kSize]);
    return buf_.get();
  }

  ConnPtr source_;
  std::unique_ptr<std::byte[]> buf_;
  size_t r_ = 0, w_ = 0;
  int last_byte_ = -1;  // the byte UnreadByte puts back, or -1
  Error err_;           // a read error kept until the buffered bytes are gone
};

class BufferedConn final : public WrapperConn {
 public:
  // Wraps `conn`; a BufferedConn is returned as it is.
  static std::shared_ptr<BufferedConn> New(ConnPtr conn);
  // `conn` with the unread bytes of `reader` in front (see the function of the same name below).
  explicit BufferedConn(ConnPtr inner, std::shared_ptr<BufReader> reader = nullptr, bool peeked = false);

  Task<IoResult> Read(std::span<std::byte> buf) override;
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return !reader_ || reader_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

  Task<Result<std::byte>> ReadByte();
  Error UnreadByte();
  Task<std::pair<std::span<const std::byte>, Error>> Peek(size_t n);
  Task<IoResult> Discard(size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  size_t Buffered() const { return reader_ ? reader_->Buffered() : 0; }
  bool AppendData(std::span<const std::byte> data) { return reader_ && reader_->AppendData(data); }
  // The reader itself, for parsers that read through it; nullptr once ReadCached released it.
  const std::shared_ptr<BufReader>& Reader() const { return reader_; }

 private:
  std::shared_ptr<BufReader> reader_;
  bool peeked_ = false;
  std::vector<std::byte> cached_;  // what the last ReadCached handed out
};

// Hands on the bytes a caller's own reader fetched beyond the message it parsed: `conn` itself
// when the reader is absent or empty, or already the reader of `conn`; else a BufferedConn that
// reads those bytes first.
ConnPtr WarpConnWithBioReader(ConnPtr conn, std::shared_ptr<BufReader> reader);

class CachedConn final : public WrapperConn {
 public:
  CachedConn(ConnPtr inner, std::vector<std::byte> data) : WrapperConn(std::move(inner)), data_(std::move(data)) {}

  Task<IoResult> Read(std::span<std::byte> buf) override;
  std::span<const std::byte> ReadCached() override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }

 private:
  std::vector<std::byte> data_;
  size_t off_ = 0;
};

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr conn, std::vector<std::byte> data);

}  // namespace ferrox::common::net
