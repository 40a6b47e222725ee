/*
 * Runs each datagram through the derived class's Pack before the inner connection sends it and
 * through Unpack after it arrives; a failed receive returns before Unpack.
 */
#include "common/frame/framed_packet_conn.hpp"

#include <cstring>

#include "common/buf/pooled_buffer.hpp"
#include "common/net/packet/opened.hpp"

namespace ferrox::common::frame {
namespace {
// One datagram, the largest UDP payload and its framing.
constexpr size_t kDatagramCap = 65536;
}  // namespace

// `buf` must have room for the sealed datagram, not just its plaintext. The plaintext lies inside
// `buf`, so source and destination can overlap, hence memmove.
Task<net::PacketConn::ReadFromResult> FramedPacketConn::ReadFrom(std::span<std::byte> buf) {
  ReadFromResult r = co_await inner_->ReadFrom(buf);
  if (r.err) co_return r;
  auto plain = Unpack(buf.first(r.n));
  if (!plain) co_return ReadFromResult{r.n, std::move(r.from), plain.error()};
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return ReadFromResult{plain->size(), std::move(r.from), {}};
}

// `datagram` points into `out`, which must therefore outlive the awaited send. If Pack fails,
// nothing is sent.
Task<IoResult> FramedPacketConn::WriteTo(std::span<const std::byte> data, const net::Addr& to) {
  auto out = buf::PooledBuffer::Get(kDatagramCap);
  auto datagram = Pack(out.span(), data);
  if (!datagram) co_return IoResult{0, datagram.error()};
  IoResult r = co_await inner_->WriteTo(*datagram, to);
  co_return IoResult{data.size(), r.err};
}

Task<net::packet::WaitReadResult> FramedPacketConn::WaitReadFrom() {
  net::packet::WaitReadResult r = co_await inner_->WaitReadFrom();
  if (r.err) co_return r;
  auto plain = Unpack(r.data);
  co_return net::packet::OpenedInPlace(std::move(r), plain);
}

}  // namespace ferrox::common::frame
