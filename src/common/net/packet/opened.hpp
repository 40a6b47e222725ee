// Layers that open a datagram in place (decrypt or unframe it inside the buffer WaitReadFrom handed
// out) hand it on the same way.
#pragma once

#include <span>

#include "base/result.hpp"
#include "common/net/packet/packet_conn.hpp"

namespace ferrox::common::net::packet {

// A datagram from WaitReadFrom after a layer opened it in place: `opened` (a view into its buffer)
// becomes its bytes, and an empty one gives the buffer back at once; a datagram the layer refused
// gives the buffer back and carries the layer's error and the sender's address.
inline WaitReadResult OpenedInPlace(WaitReadResult r, const Result<std::span<std::byte>>& opened) {
  if (!opened) return WaitReadResult{{}, {}, std::move(r.addr), opened.error()};
  r.data = *opened;
  if (r.data.empty()) r.put.reset();
  return r;
}

}  // namespace ferrox::common::net::packet
