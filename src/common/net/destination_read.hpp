// Reading one address off a stream in the address form of common/net/destination.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "base/task.hpp"
#include "common/net/conn.hpp"
#include "common/net/destination.hpp"

namespace ferrox::common::net {

// Reads one address from `conn` exactly, no byte beyond it. An unknown type byte ends the read
// there: the bytes read so far come back, and AddrSize of them is 0. Read errors come back as
// ReadFull gives them.
Task<Result<std::vector<uint8_t>>> ReadAddrBytes(Conn& conn, const AddrTypes& types = kSocksAddrTypes);

}  // namespace ferrox::common::net
