#include "common/net/deadline/pipe.hpp"

#include <algorithm>

namespace ferrox::common::net::deadline {

std::pair<std::shared_ptr<PipeConn>, std::shared_ptr<PipeConn>> Pipe(const Executor& ex) {
  auto a_to_b = std::make_shared<Rendezvous>(ex);
  auto b_to_a = std::make_shared<Rendezvous>(ex);
  return {std::make_shared<PipeConn>(ex, b_to_a, a_to_b), std::make_shared<PipeConn>(ex, a_to_b, b_to_a)};
}

IoResult PipeConn::WrapError(IoResult r, std::string_view op) {
  // End of stream and the closed pipe pass as they are; anything else (the deadline) reads like a
  // network operation error and stays a timeout through the wrap.
  if (r.err && !r.err.IsEOF() && !r.err.Is(ErrClosedPipe())) {
    r.err = Error::Wrap(fmt::format("{} pipe", op), r.err);
  }
  return r;
}

Task<IoResult> PipeConn::Read(std::span<std::byte> buf) {
  co_return WrapError(co_await in_->Read(buf), "read");
}

Task<Result<buf::Buffer>> PipeConn::WaitReadBuffer() {
  const ReadWaitOptions o = read_wait_;
  buf::Buffer b;
  // The buffer is made only once an offer is there, so a reader parked for long holds none.
  const IoResult r = co_await in_->ReadWith([&](std::span<const std::byte> src) {
    const size_t headroom = o.front_headroom + o.rear_headroom;
    const size_t payload = o.mtu > 0 ? o.mtu : buf::kBufferSize - std::min(headroom, buf::kBufferSize);
    b = buf::Buffer::NewWithHeadroom(o.front_headroom, payload, o.rear_headroom);
    const size_t n = std::min(src.size(), b.FreeLen());
    (void)b.Write(src.first(n));
    if (o.rear_headroom > 0) b.OverCap(o.rear_headroom);
    return n;
  });
  if (r.err) co_return WrapError(r, "read").err;
  co_return std::move(b);
}

Task<IoResult> PipeConn::Write(std::span<const std::byte> data) {
  co_return WrapError(co_await out_->Write(data), "write");
}

Error PipeConn::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  // This end reads no more and writes no more: the peer's reads see EOF, its writes the closed pipe.
  in_->CloseRead();
  out_->CloseWrite();
  return {};
}

Addr PipeConn::LocalAddr() const { return Addr("pipe", "pipe", 0); }
Addr PipeConn::RemoteAddr() const { return Addr("pipe", "pipe", 0); }

Error PipeConn::SetDeadline(Deadline d) {
  if (AnyClosed()) return ErrClosedPipe();
  in_->SetReadDeadline(d);
  out_->SetWriteDeadline(d);
  return {};
}

Error PipeConn::SetReadDeadline(Deadline d) {
  if (AnyClosed()) return ErrClosedPipe();
  in_->SetReadDeadline(d);
  return {};
}

Error PipeConn::SetWriteDeadline(Deadline d) {
  if (AnyClosed()) return ErrClosedPipe();
  out_->SetWriteDeadline(d);
  return {};
}

}  // namespace ferrox::common::net::deadline
