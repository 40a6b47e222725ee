// QUIC Initial packet protection as a client applies it (RFC 9001, section 5; draft 29 differs
// only in its salt): the keys that follow from the destination connection id, and their removal
// from a client's Initial packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.hpp"
#include "common/buf/pooled_buffer.hpp"

namespace ferrox::component::sniffer::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

struct InitialKeys {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};
};

// The client's Initial keys for `version` (one of the two above) and destination connection id.
InitialKeys ClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid);

// What the frame reader needs of one Initial packet: its decrypted payload.
struct OpenedPacket {
  common::buf::PooledBuffer storage;
  size_t length = 0;
  std::span<const uint8_t> Payload() const { return {reinterpret_cast<const uint8_t*>(storage.data()), length}; }
};

// Reads one datagram's first packet. A packet that is not an Initial gives an empty optional (it
// is ignored); anything that is not a client Initial of an accepted version gives an error ("not
// QUIC", "not QUIC initial packet", or the decryption failure).
Result<std::optional<OpenedPacket>> OpenInitial(std::span<const uint8_t> datagram);

// Variable-length integers (RFC 9000, section 16): reads one from the front of `in`.
bool ReadVarint(std::span<const uint8_t>& in, uint64_t& out);

const Error& ErrNotQuic();
const Error& ErrNotInitial();

}  // namespace ferrox::component::sniffer::quic
