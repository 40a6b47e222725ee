// AEGIS-128L (16-byte key and nonce) and AEGIS-256 (32-byte key and nonce), with 16-byte tags, in
// the shared AEAD form.
#pragma once

#include "common/frame/aead.hpp"

namespace ferrox::transport::shadowsocks::shadowaead {

const common::frame::AeadMethod& Aegis128LMethod();
const common::frame::AeadMethod& Aegis256Method();

}  // namespace ferrox::transport::shadowsocks::shadowaead
