#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Buffer reads and writes through the span operations arrive with the network buffer type; until
// then a connection that is asked for them says it does not offer them.
Task<Error> Conn::ReadBuffer(buf::Buffer&) { co_return Error::New("buffer read not offered", ErrorKind::kNoSupport); }
Task<Error> Conn::WriteBuffer(buf::Buffer&) {
  co_return Error::New("buffer write not offered", ErrorKind::kNoSupport);
}

Error Conn::CloseWrite() { return Error::New("half-close not offered", ErrorKind::kNoSupport); }

Error Conn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

Error PacketConn::SetDeadline(Deadline d) {
  Error err = SetReadDeadline(d);
  Error werr = SetWriteDeadline(d);
  return err ? err : werr;
}

}  // namespace ferrox::common::net
