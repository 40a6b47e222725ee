// Our ChaCha core, for the reduced-round variant no library on the system offers (ChaCha8, as
// ChaCha8-Poly1305 in its IETF form). The round count is a parameter so that the same code is
// checked against the published 20-round vectors as well as the 8-round ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ferrox::common::frame {

// One 64-byte ChaCha block of `rounds` rounds (8, 12 or 20) for a 32-byte key, a 32-bit block
// counter and a 12-byte nonce (the IETF layout; the original 8-byte-nonce layout is counter words
// 12-13 with the nonce in 14-15, which callers get by passing the counter's high word as the
// first nonce word).
void ChaChaBlock(int rounds, std::span<const std::byte, 32> key, uint32_t counter,
                 std::span<const std::byte, 12> nonce, std::span<std::byte, 64> out);

// XORs `data` in place with the keystream starting at block `counter`. The counter wraps past
// 2^32 instead of failing.
void ChaChaXor(int rounds, std::span<const std::byte, 32> key, uint32_t counter,
               std::span<const std::byte, 12> nonce, std::span<std::byte> data);

class Aead;
// ChaCha-Poly1305 in the IETF construction (RFC 8439) with `rounds` ChaCha rounds and a 32-byte
// key; ChaCha8-Poly1305 is rounds = 8.
std::unique_ptr<Aead> NewChachaRoundsPoly1305(int rounds, std::span<const std::byte, 32> key);

}  // namespace ferrox::common::frame
