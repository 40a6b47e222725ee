/*
 * Both functions walk down the wrapper chain with Beneath until a layer gives an answer other than
 * "not offered".
 */
#include "common/net/capability.hpp"

namespace ferrox::common::net {

bool NeedHandshake(const Conn* conn) {
  ConnPtr hold;
  while (conn) {
    if (auto need = conn->NeedHandshake()) return *need;
    // `hold` owns the lower layer while the raw pointer is in use.
    hold = Beneath(*conn);
    conn = hold.get();
  }
  return false;
}

Error HalfClose(Conn& conn) {
  Conn* c = &conn;
  ConnPtr hold;
  while (c) {
    Error err = c->CloseWrite();
    if (!err.IsKind(ErrorKind::kNoSupport)) return err;
    hold = Beneath(*c);
    c = hold.get();
  }
  return conn.Close();
}

}  // namespace ferrox::common::net
