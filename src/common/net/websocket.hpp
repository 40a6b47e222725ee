// WebSocket helpers shared by the WebSocket transport and the REST controller's upgrade.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ferrox::common::net {

// XORs `data` in place with the 32-bit masking key taken in little-endian byte order (the key's
// lowest byte masks byte 0). Applying it twice restores the data.
void MaskWebSocket(uint32_t key, std::span<std::byte> data);
// Copies `in` masked so into `out` (as long; it may be `in` itself), in one pass.
void MaskWebSocketCopy(uint32_t key, std::span<std::byte> out, std::span<const std::byte> in);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64(SHA-1(key[:24] + GUID)). A key
// shorter than 24 bytes is padded with zero bytes, a longer one cut.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace ferrox::common::net
