// The VMess server's AEAD request path over whatever a client may send. The first byte picks the
// form: raw bytes on the wire (no user matches, or a sealed part fails), or a plain header of the
// input's own bytes sealed under a valid auth ID, so that every option bit, security value,
// command, address and length reaches the header parser and the body reader behind it (the rest
// of the input is the body). Nothing may crash or hang.
#include <cstdint>

#include "vmess_fuzz.hpp"

using namespace ferrox;
namespace v = ferrox::fuzz::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return v::ServeHeaderForm(data, size, [](uint8_t first, std::span<const uint8_t> header) {
    // The plain header sealed under an auth ID of a time inside the window.
    const std::array<uint8_t, 4> rand4{first, 0, 0, 0};
    const std::array<uint8_t, 8> nonce{};
    const auto auth = v::proto::MakeAuthID(v::proto::AesBlock(v::proto::AuthIDKey(v::CmdKey())),
                                           v::kTime + (first >> 1) % 3 - 1, rand4);
    return v::proto::SealAeadRequest(v::CmdKey(), auth, nonce, header);
  });
}
