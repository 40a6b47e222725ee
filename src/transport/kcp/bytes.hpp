// Byte-pointer views for the C libraries and endian loads the tunnel's layers call.
#pragma once

#include <cstddef>

namespace ferrox::transport::kcp::detail {

inline unsigned char* U(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* U(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace ferrox::transport::kcp::detail
