// LEA (the 128-bit block cipher of KS X 3246 / ISO/IEC 29192-2) with 16-, 24- and 32-byte keys, and
// the lea-*-gcm methods built from it.
#pragma once

#include <memory>
#include <span>

#include "transport/shadowsocks/shadowaead/gcm.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

// A LEA block cipher for a 16-, 24- or 32-byte key.
std::unique_ptr<BlockCipher> NewLea(std::span<const std::byte> key);

const common::frame::AeadMethod& Lea128GcmMethod();
const common::frame::AeadMethod& Lea192GcmMethod();
const common::frame::AeadMethod& Lea256GcmMethod();

}  // namespace ferrox::transport::shadowsocks::shadowaead
