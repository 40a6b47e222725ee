// The state of one QUIC stream, shared by the endpoint's callbacks and the stream connection.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "transport/quic/endpoint.hpp"

namespace ferrox::transport::quic {

// The state of one stream, owned by the connection; the stream connection handed out points here.
struct Connection::StreamState {
  int64_t id = -1;
  bool local = false;
  bool readable = true;
  bool writable = true;
  // Receive side.
  std::deque<std::vector<std::byte>> in;
  size_t in_skip = 0;  // bytes of in.front() already read
  // A reader parked on an empty queue lends its buffer: data arriving meanwhile lands there
  // directly, not in a chunk it would be copied out of again.
  std::span<std::byte> lent;
  size_t lent_filled = 0;
  bool reading = false;  // a reader is parked on wake_read
  bool fin_in = false;
  Error read_err;
  // Send side: bytes from `base` on (stream offset), acknowledged below `base`, handed to ngtcp2
  // below `base + sent`; ngtcp2 reads them in place until they are acknowledged.
  std::deque<std::vector<std::byte>> out;
  size_t out_front_skip = 0;  // acknowledged bytes of out.front()
  uint64_t base = 0;
  uint64_t buffered = 0;  // bytes in `out` not yet acknowledged
  uint64_t sent = 0;      // of `buffered`, handed to ngtcp2
  bool fin_out = false;   // CloseWrite asked
  bool fin_sent = false;
  bool blocked = false;
  bool writing = false;  // a writer is parked on wake_write
  Error write_err;
  bool closed = false;  // both sides done in ngtcp2
  std::optional<asio::steady_timer> wake_read;
  std::optional<asio::steady_timer> wake_write;
  Deadline read_deadline;
  Deadline write_deadline;
};

}  // namespace ferrox::transport::quic
