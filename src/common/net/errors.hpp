// Errors shared by every kind of stream.
#pragma once

#include "base/error.hpp"

namespace ferrox::common::net {

// "io: read/write on closed pipe": a read or write on an in-memory stream whose end is closed, and
// on a stream not yet opened when its opening failed. One sentinel for every such stream.
const Error& ErrClosedPipe();

}  // namespace ferrox::common::net
