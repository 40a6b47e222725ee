#include "common/net/conn.hpp"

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

Error Conn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

std::pair<ssize_t, int> PacketConn::CallOnDescriptor(ssize_t (*)(int, void*), void*) { return {-1, EBADF}; }

Error PacketConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

}  // namespace ferrox::common::net
