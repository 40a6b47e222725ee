// Finding the kernel socket beneath pass-through wrappers: a copy or a gathered write that works on
// the socket itself skips the wrappers whose reads (or writes) are their upstream's, and tells them
// afterwards what moved beneath them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/net/conn.hpp"
#include "common/net/stream_socket.hpp"

namespace ferrox::common::net {

// The wrappers skipped on one side, told what moved beneath them. A wrapper chain deeper than this
// is not skipped.
struct Skipped {
  static constexpr size_t kMax = 4;
  Conn* layers[kMax];
  uint8_t count = 0;
  bool reading = false;
  void Tell(size_t n) const {
    for (size_t i = 0; i < count; ++i) layers[i]->MovedBeneath(reading, n);
  }
};

// The kernel socket that reading (or writing) `c` amounts to: `c` itself when it is one, else the
// one beneath wrappers that declare their reads (writes) to be their upstream's, which `skipped`
// records (`hold` keeps the last of them alive). nullptr when a layer on the way transforms the
// bytes or holds some back.
StreamSocket* SocketBeneath(Conn& c, bool reading, ConnPtr& hold, Skipped& skipped);

}  // namespace ferrox::common::net
