// What a reader asks of the buffers a read waiter hands out (stream or packet): room kept free
// before and after the data, so a layer can frame in place, and the most data one buffer takes.
#pragma once

#include <cstddef>

namespace ferrox::common::net {

struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;  // 0: the waiter's own size
};

}  // namespace ferrox::common::net
