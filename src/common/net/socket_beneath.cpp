/*
 * Walks down the upstream chain of a connection until a layer yields its kernel socket.
 */
#include "common/net/socket_beneath.hpp"

namespace ferrox::common::net {

StreamSocket* SocketBeneath(Conn& c, bool reading, ConnPtr& hold, Skipped& skipped) {
  Conn* cur = &c;
  skipped.reading = reading;
  for (;;) {
    if (StreamSocket* s = cur->KernelStream()) return s;
    if (!(reading ? cur->ReaderReplaceable() : cur->WriterReplaceable())) return nullptr;
    // With kMax at 4, a fifth replaceable layer ends the search.
    if (skipped.count == Skipped::kMax) return nullptr;
    skipped.layers[skipped.count++] = cur;
    hold = cur->Upstream();
    if (!hold) return nullptr;
    cur = hold.get();
  }
}

}  // namespace ferrox::common::net
