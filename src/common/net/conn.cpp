/*
 * Default behaviour for stream and packet connections: buffer operations go through the span Read
 * and Write, batched datagrams go one by one through ReadFrom and WriteTo, and abilities a stream
 * lacks answer kNoSupport, the kind HalfClose takes as a sign to try the next layer.
 */
#include "common/net/conn.hpp"

#include <algorithm>
#include <cerrno>

#include "common/buf/buffer.hpp"

namespace ferrox::common::net {

Task<Error> Conn::ReadBuffer(buf::Buffer& buffer) {
  IoResult r = co_await Read(buffer.FreeBytes());
  buffer.Commit(r.n);  // bytes that came with an error are data too
  co_return r.err;
}

Task<Error> Conn::WriteBuffer(buf::Buffer& buffer) {
  IoResult r = co_await Write(buffer.Bytes());
  buffer.Release();
  co_return r.err;
}

Error Conn::CloseWrite() { return Error::New("half-close not offered", ErrorKind::kNoSupport); }

Task<Conn::WriteRoomResult> Conn::WriteRoom(size_t) {
  co_return WriteRoomResult{{}, Error::New("write room not offered", ErrorKind::kNoSupport)};
}

Task<IoResult> Conn::CommitWrite(size_t) {
  co_return IoResult{0, Error::New("write room not offered", ErrorKind::kNoSupport)};
}

Error Conn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  // The write side is set even when the read side failed; the read error is reported first.
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

Task<PacketConn::ReadSegmentsResult> PacketConn::ReadSegments(std::span<std::byte> buf) {
  ReadFromResult r = co_await ReadFrom(buf);
  co_return ReadSegmentsResult{r.n, r.n, std::move(r.from), std::move(r.err)};
}

Task<IoResult> PacketConn::WriteSegments(std::span<const std::byte> data, size_t segment, const Addr& to) {
  // Zero means one datagram of everything. 2500 bytes with segment 1200 go out as 1200, 1200 and
  // 100; on failure the count covers only the datagrams sent before it.
  if (segment == 0) segment = data.size();
  size_t done = 0;
  while (done < data.size()) {
    const size_t len = std::min(segment, data.size() - done);
    IoResult r = co_await WriteTo(data.subspan(done, len), to);
    if (r.err) co_return IoResult{done, r.err};
    done += len;
  }
  co_return IoResult{done, Error{}};
}

std::pair<ssize_t, int> PacketConn::CallOnDescriptor(ssize_t (*)(int, void*), void*) { return {-1, EBADF}; }

Error PacketConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

}  // namespace ferrox::common::net
