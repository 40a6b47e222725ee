// The chunks stream data lives in, both directions: their growth leaves the new bytes
// uninitialised, so that room handed out for a writer to fill costs no clearing first.
#pragma once

#include <cstddef>

#include "base/uninit_vector.hpp"

namespace ferrox::transport::quic {

using StreamChunk = UninitVector<std::byte>;

}  // namespace ferrox::transport::quic
