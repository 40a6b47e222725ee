// Ascon-128 and Ascon-128a (the authenticated ciphers of Ascon v1.2, as published): 16-byte
// key, 16-byte nonce, 16-byte tag, in the shared AEAD form. No library on the system offers them.
#pragma once

#include "common/frame/aead.hpp"

namespace ferrox::common::frame {

// `a`: Ascon-128a (128-bit rate, 8 middle rounds) instead of Ascon-128 (64-bit rate, 6 rounds).
AeadPtr NewAscon128(std::span<const std::byte> key, bool a);
// Method rows for codecs that take their primitive from a method record.
const AeadMethod& Ascon128Method();
const AeadMethod& Ascon128aMethod();

}  // namespace ferrox::common::frame
