/*
 * Runs both directions of a stream over its carrier. For reading, NextChunk fills one receive
 * buffer, and Buffered drives Step over the bytes between begin_ and end_, moving rx_state_
 * through the response header to chunk lengths and bodies, or to raw bytes. The writing methods
 * take write_mu_ before they seal or send, so that bytes leave in the order they were sealed. The
 * reading state has no lock and relies on a single reader. PacketConn maps a datagram to one chunk
 * of such a stream.
 */
#include "transport/vmess/conn.hpp"

#include <cstring>

#include "common/buf/pooled_buffer.hpp"
#include "common/frame/aead.hpp"
#include "common/runtime/runtime.hpp"
#include "transport/shadowsocks/shadowstream/cipher.hpp"

namespace ferrox::transport::vmess {

namespace {

// Room for the largest chunk (a sealed length and a 65535-byte body) and the start of the next.
constexpr size_t kRecvCap = 2 * 65536 + 64;
// Less room than this behind the received bytes, and the chunk cut by the last read moves to the
// front before the next read; only then, so that the bytes of most chunks are never moved.
constexpr size_t kMinRead = 32 * 1024;
// Chunks are gathered into one pooled buffer of this size and written at once; the last chunk
// is cut to what fits, so that a relay chunk goes out in one write.
constexpr size_t kSendBatch = 64 * 1024;
// A chunk is cut to fit the room left in a batch only while the room is at least this.
constexpr size_t kMinCutChunk = 4 * 1024;

ByteView AsView(std::span<const std::byte> s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

const Error& ErrDatagramTooLarge() {
  static const Error e = Error::Sentinel("vmess: datagram too large for one chunk");
  return e;
}

}  // namespace

const Error& ErrMismatchedRemote() {
  static const Error e = Error::Sentinel("udp packet dropped due to mismatched remote address");
  return e;
}

StreamConn::StreamConn(net::ConnPtr inner, std::vector<uint8_t> pending, std::unique_ptr<ChunkSealer> sealer,
                       BodyParams read, std::optional<ResponseExpect> expect, std::unique_ptr<ChunkOpener> opener)
    : LayerConn(std::move(inner)),
      pending_(std::move(pending)),
      pending_sent_(pending_.empty()),
      sealer_(std::move(sealer)),
      read_(read),
      expect_(expect),
      opener_(std::move(opener)) {
  // With a response still to come, the opener waits until that header is read, because a legacy
  // response may hand its CFB stream on to the body.
  if (expect_) {
    rx_state_ = expect_->legacy ? Rx::kLegacyHeader : Rx::kAeadLength;
  } else {
    if (!opener_) opener_ = std::make_unique<ChunkOpener>(read_);
    rx_state_ = opener_->Chunked() ? Rx::kChunkHeader : Rx::kRaw;
  }
}

StreamConn::~StreamConn() = default;

std::span<uint8_t> StreamConn::Rx() const { return {rx_.get(), rx_ ? kRecvCap : 0}; }

// The bytes Step must have before it consumes anything in the current state. Raw mode asks for one
// byte, but Step then takes all that is buffered.
size_t StreamConn::Need() const {
  switch (rx_state_) {
    case Rx::kAeadLength:
      return kSealedLengthSize;
    case Rx::kAeadHeader:
      return step_size_ + common::frame::kTagSize;
    case Rx::kLegacyHeader:
      return 4;
    case Rx::kLegacyCommand:
    case Rx::kChunkBody:
      return step_size_;
    case Rx::kChunkHeader:
      return opener_->HeaderSize();
    case Rx::kRaw:
      return 1;
  }
  return 1;
}

Result<bool> StreamConn::Step(std::optional<std::span<uint8_t>>& out) {
  const size_t need = Need();
  if (end_ - begin_ < need) return false;
  auto unit = Rx().subspan(begin_, rx_state_ == Rx::kRaw ? end_ - begin_ : need);
  // The unit counts as consumed before it is decoded. A failed decode is therefore not retried;
  // Buffered keeps the error for good.
  begin_ += unit.size();
  auto body_ready = [&] {
    if (!opener_) {
      CfbStreamPtr cfb;
      // The body of a legacy AES-128-CFB response continues the header's cipher stream, so the
      // stream is moved and not made anew. After an AEAD header response_cfb_ is null, and the
      // opener makes its own.
      if (read_.security == kSecurityAes128Cfb) cfb = std::move(response_cfb_);
      opener_ = std::make_unique<ChunkOpener>(read_, std::move(cfb));
    }
    response_cfb_.reset();
    rx_state_ = opener_->Chunked() ? Rx::kChunkHeader : Rx::kRaw;
  };
  switch (rx_state_) {
    case Rx::kAeadLength: {
      auto n = OpenAeadResponseLength(read_.keys, unit);
      if (!n) return n.error();
      step_size_ = *n;
      rx_state_ = Rx::kAeadHeader;
      return false;
    }
    case Rx::kAeadHeader:
      if (Error e = OpenAeadResponse(read_.keys, expect_->v, unit)) return e;
      body_ready();
      return false;
    case Rx::kLegacyHeader: {
      auto cfb = *shadowsocks::shadowstream::AESCFB(std::as_bytes(std::span(read_.keys.key)));
      response_cfb_ = std::move(*cfb->Decrypter(std::as_bytes(std::span(read_.keys.iv))));
      auto b = std::as_writable_bytes(unit);
      response_cfb_->XORKeyStream(b, b);
      // Byte 0 must echo the value sent in the request; byte 3 is the length of a command that
      // follows, with zero meaning the body starts at once.
      if (unit[0] != expect_->v) return ErrResponseMismatch();
      step_size_ = unit[3];
      rx_state_ = Rx::kLegacyCommand;
      if (step_size_ == 0) body_ready();
      return false;
    }
    case Rx::kLegacyCommand: {
      auto b = std::as_writable_bytes(unit);
      // The command's content is dropped, but it must still be decrypted to bring the cipher
      // stream to where the body begins.
      response_cfb_->XORKeyStream(b, b);
      body_ready();
      return false;
    }
    case Rx::kChunkHeader: {
      auto n = opener_->OpenHeader(unit);
      if (!n) return n.error();
      step_size_ = *n;
      rx_state_ = Rx::kChunkBody;
      if (step_size_ > 0) return false;
      // An empty chunk (security none) carries nothing: the end.
      out = std::span<uint8_t>{};
      return true;
    }
    case Rx::kChunkBody: {
      auto data = opener_->OpenBody(unit, direct_);
      if (!data) return data.error();
      rx_state_ = Rx::kChunkHeader;
      out = *data;
      return true;
    }
    case Rx::kRaw:
      opener_->OpenRaw(unit);
      out = unit;
      return true;
  }
  return false;
}

// Steps until there is data, the end, an error or too few bytes. The end and errors are remembered
// in eof_ and read_err_, so later calls give the same answer without touching the buffer.
Result<std::optional<std::span<uint8_t>>> StreamConn::Buffered() {
  while (!read_err_ && !eof_) {
    std::optional<std::span<uint8_t>> out;
    auto stepped = Step(out);
    if (!stepped) {
      read_err_ = stepped.error();
      break;
    }
    if (*stepped) {
      if (out->empty()) eof_ = true;
      return out;
    }
    // Step returns false both after finishing a header part and when bytes are lacking. Need,
    // taken for the state now reached, tells the two apart.
    if (end_ - begin_ < Need()) return std::optional<std::span<uint8_t>>();
  }
  if (read_err_) return read_err_;
  return std::optional<std::span<uint8_t>>(std::span<uint8_t>{});
}

Task<Result<std::span<uint8_t>>> StreamConn::NextChunk() {
  for (;;) {
    auto ready = Buffered();
    if (!ready) co_return ready.error();
    if (*ready) co_return **ready;
    // An error that arrived together with bytes is held back until those bytes are decoded, and
    // takes effect here in place of another read.
    Error err = std::exchange(fill_err_, {});
    if (!err) {
      if (!rx_) rx_ = std::make_unique_for_overwrite<uint8_t[]>(kRecvCap);
      // Moving or overwriting received bytes invalidates spans given out earlier. Read comes here
      // only with plain_ empty, and ReadChunk drops plain_ first.
      if (begin_ == end_) {
        begin_ = end_ = 0;
      } else if (begin_ > 0 && (begin_ + Need() > kRecvCap || kRecvCap - end_ < kMinRead)) {
        std::memmove(rx_.get(), rx_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      IoResult r = co_await inner_->Read(std::as_writable_bytes(Rx().subspan(end_)));
      end_ += r.n;
      if (r.n > 0) {
        fill_err_ = r.err;
        continue;
      }
      err = r.err;
      if (!err) continue;
    }
    if (err.IsEOF()) {
      // The carrier's end is a proper end only between chunks or in raw mode with nothing left
      // over. Inside a chunk or the response header it becomes an unexpected EOF.
      const bool boundary = begin_ == end_ && (rx_state_ == Rx::kChunkHeader || rx_state_ == Rx::kRaw);
      if (boundary) {
        eof_ = true;
        co_return std::span<uint8_t>{};
      }
      err = Error::UnexpectedEOF();
    }
    // Timeouts and cancellations are not remembered: the buffer and rx_state_ are intact, so a
    // later read can go on from the same place.
    if (!err.IsTimeout() && !err.IsKind(ErrorKind::kCanceled)) read_err_ = err;
    co_return err;
  }
}

size_t StreamConn::TakePlain(std::span<uint8_t> out) {
  const size_t k = std::min(out.size(), plain_.size());
  // Equal pointers mean the opener already put the data into the caller's buffer, and only the
  // bookkeeping is left.
  if (plain_.data() != out.data()) std::memcpy(out.data(), plain_.data(), k);
  plain_ = plain_.subspan(k);
  return k;
}

Task<IoResult> StreamConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  const std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  if (plain_.empty()) {
    direct_ = out;
    auto chunk = co_await NextChunk();
    // Cleared at once, so that no later step writes into a buffer the caller may have given up.
    direct_ = {};
    if (!chunk) co_return IoResult{0, chunk.error()};
    if (chunk->empty()) co_return IoResult{0, Error::EOF_()};
    plain_ = *chunk;
  }
  size_t n = TakePlain(out);
  // More whole chunks already received go out with this read, as one relay write downstream.
  while (n < out.size() && plain_.empty()) {
    direct_ = out.subspan(n);
    auto more = Buffered();
    direct_ = {};
    // An error or end met here is not lost: Buffered has recorded it, and the next Read reports it
    // after this data.
    if (!more || !*more || (*more)->empty()) break;
    plain_ = **more;
    n += TakePlain(out.subspan(n));
  }
  co_return IoResult{n, {}};
}

Task<IoResult> StreamConn::ReadChunk(std::span<std::byte> buf) {
  // Drops what an earlier Read left of its chunk, so that the result starts at a chunk boundary.
  plain_ = {};
  auto chunk = co_await NextChunk();
  if (!chunk) co_return IoResult{0, chunk.error()};
  if (chunk->empty()) co_return IoResult{0, Error::EOF_()};
  const size_t n = std::min(buf.size(), chunk->size());
  std::memcpy(buf.data(), chunk->data(), n);
  co_return IoResult{n, {}};
}

Task<IoResult> StreamConn::Send(std::span<uint8_t> out) {
  if (!pending_sent_) {
    // Set before the write, so a failed write does not send the header again. Callers hold
    // write_mu_. The count returned may include header bytes, which is why they look at the error
    // alone and report their own sizes.
    pending_sent_ = true;
    std::vector<uint8_t> first = std::move(pending_);
    pending_.clear();
    first.insert(first.end(), out.begin(), out.end());
    co_return co_await inner_->Write(std::as_bytes(std::span(first)));
  }
  co_return co_await inner_->Write(std::as_bytes(out));
}

Task<IoResult> StreamConn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{};
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  if (write_shut_) co_return IoResult{0, Error::Closed()};
  auto batch = common::buf::PooledBuffer::Get(kSendBatch);
  const auto room = std::span(reinterpret_cast<uint8_t*>(batch.data()), batch.size());
  size_t done = 0;
  while (done < data.size()) {
    size_t used = 0;
    while (done < data.size()) {
      const size_t left = room.size() - used;
      size_t n = std::min(kMaxChunkData, data.size() - done);
      // With 16093 bytes left, a full chunk could need 16384 + 97 = 16481, so it is cut to 15996.
      // With less than 4193 left, the batch is sent and the data continues in the next one.
      if (n + kMaxChunkOverhead > left) {
        if (left < kMinCutChunk + kMaxChunkOverhead) break;
        n = left - kMaxChunkOverhead;
      }
      used += sealer_->Seal(AsView(data.subspan(done, n)), room.subspan(used));
      done += n;
    }
    IoResult r = co_await Send(room.first(used));
    // Reports zero bytes even when earlier batches of this call have gone out.
    if (r.err) co_return IoResult{0, r.err};
  }
  co_return IoResult{data.size(), {}};
}

Task<IoResult> StreamConn::WriteChunk(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{};
  // Checked before sealing, so a refused datagram leaves the sealer's state untouched. The limit
  // comes from read_, which Client::Open gives the same security and options as the write side.
  if (data.size() > MaxChunkData(read_)) co_return IoResult{0, ErrDatagramTooLarge()};
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return IoResult{0, Error::Canceled()};
  if (write_shut_) co_return IoResult{0, Error::Closed()};
  auto buf = common::buf::PooledBuffer::Get(data.size() + kMaxChunkOverhead);
  const auto room = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  IoResult r = co_await Send(room.first(sealer_->Seal(AsView(data), room)));
  if (r.err) co_return IoResult{0, r.err};
  co_return IoResult{data.size(), {}};
}

Task<Error> StreamConn::Flush() {
  auto guard = co_await write_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  if (pending_sent_) co_return Error{};
  co_return (co_await Send({})).err;
}

// Holds the stream by shared pointer, since the task may outlive the caller's reference. In raw
// mode the end is zero bytes, yet Send still delivers an unsent header. The carrier is half-closed
// only if that send succeeds.
Task<void> StreamConn::FinishWrite(std::shared_ptr<StreamConn> self) {
  auto guard = co_await self->write_mu_.ScopedLock();
  if (!guard) co_return;
  std::array<uint8_t, kMaxChunkOverhead> end;
  const size_t n = self->sealer_->SealEnd(end);
  if (!(co_await self->Send(std::span(end).first(n))).err) self->inner_->CloseWrite();
}

Error StreamConn::CloseWrite() {
  // The flag is set before the task starts: a Write already past its check finishes first, one
  // still waiting for the lock gets Closed, and a second call does nothing.
  if (write_shut_.exchange(true)) return {};
  common::runtime::Spawn(GetExecutor(), FinishWrite(std::static_pointer_cast<StreamConn>(shared_from_this())),
                         "vmess end");
  return {};
}

Task<PacketConn::ReadFromResult> PacketConn::ReadFrom(std::span<std::byte> buf) {
  IoResult r = co_await stream_->ReadChunk(buf);
  co_return ReadFromResult{r.n, r.err ? net::Addr() : remote_, r.err};
}

Task<IoResult> PacketConn::WriteTo(std::span<const std::byte> data, const net::Addr& to) {
  // Addresses are compared by their text form.
  if (strict_ && to.String() != remote_.String()) co_return IoResult{0, ErrMismatchedRemote()};
  co_return co_await stream_->WriteChunk(data);
}

}  // namespace ferrox::transport::vmess
