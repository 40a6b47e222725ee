// The relay between two connections that live on different I/O threads: each direction is a
// reader on its source's thread handing chunks to a writer on its destination's thread, so that
// the framing, ciphers and system calls of the two sides run at once instead of one after the
// other.
#pragma once

#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Whether `a` and `b` run on one thread's io_context (one may be a strand of the other's).
bool OnOneContext(const Executor& a, const Executor& b);

// Relay (relay.hpp) for connections whose executors are on different io_contexts. Every
// operation on a connection runs on that connection's own executor: the reads of `left` and the
// writes into it on left's, those of `right` on right's. A direction copies as Copy does without
// ever going beneath the connections to their sockets: the bytes the source and the layers beneath
// it already hold first, then chunk by chunk with up to a few chunks in flight; where reading the
// source is reading a socket, an idle direction holds no chunk. A direction whose source ends
// half-closes its destination once every chunk is written; a failed read or write closes the
// destination, and a failed first write is reported to the source (HandshakeFailure) on the
// source's thread. Closes both when both directions have ended, also when cancelled, and returns
// once nothing of it runs any more.
Task<void> PipeRelay(ConnPtr left, ConnPtr right);

}  // namespace ferrox::common::net
