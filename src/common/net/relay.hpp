// The two-way relay that carries every proxied byte between an inbound and an outbound connection.
#pragma once

#include "common/net/conn.hpp"

namespace ferrox::common::net {

// Size of one relay chunk. Every read and write along an encrypting chain costs a system call and
// a framing step, so a large chunk carries a stream with fewer of both; it is held only while data
// flows. 63 KiB rather than 64: a chunk then fits one frame of the protocols whose lengths are 16
// bits (at most 65535) and, with its framing, the 64 KiB send buffers of the framing layers, where
// a full 64 KiB would leave a stray frame or write of a few bytes behind every chunk.
inline constexpr size_t kRelayChunkSize = 63 * 1024;

// Copies `src` to `dst` until `src` ends: bytes the source already holds (ReadCached, of `src` and
// of each layer beneath it whose reads are its upstream's) first, then chunk by chunk, or straight
// from socket to socket (splice.hpp) when both sides are kernel sockets or wrappers that declare
// themselves replaceable over them (ReaderReplaceable on the source, WriterReplaceable on the
// destination): through a kernel pipe when direct transfer is on, else through a pooled chunk with
// non-blocking calls that wait for readiness only when one would block. Wherever the source is
// such a socket, an idle copy holds neither chunk nor pipe. A copy that started through the
// wrappers moves to the sockets as soon as the wrappers declare themselves replaceable (a layer
// whose handshake has handed the stream to the connection beneath). End of stream is success.
// When the very first write fails and the source can report a failed handshake to its client, it
// is told, and the error carries its answer too.
Task<IoResult> Copy(Conn& dst, Conn& src);

// Relays both directions until both have ended: a direction whose source ends half-closes its
// destination (closes it completely when no layer offers half-close) and lets the other direction
// run on; a direction that fails closes its destination, which ends the other side's reads too.
// Closes `left` and then `right` before it returns. Reports nothing.
Task<void> Relay(ConnPtr left, ConnPtr right);

}  // namespace ferrox::common::net
