/*
 * Builds the closed-pipe error once, on first use, and hands out that same object.
 */
#include "common/net/errors.hpp"

namespace ferrox::common::net {

const Error& ErrClosedPipe() {
  static const Error e = Error::Sentinel("io: read/write on closed pipe", ErrorKind::kClosed);
  return e;
}

}  // namespace ferrox::common::net
