// The VMess server's AEAD request path over whatever a client may send. The first byte picks the
// form: raw bytes on the wire (no user matches, or a sealed part fails), or a plain header of the
// input's own bytes sealed under a valid auth ID, so that every option bit, security value,
// command, address and length reaches the header parser and the body reader behind it (the rest
// of the input is the body). Nothing may crash or hang.
#include <cstdint>

#include "one_conn.hpp"
#include "vmess_fuzz.hpp"

using namespace ferrox;
namespace v = ferrox::fuzz::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> wire;
  if (data[0] & 1) {
    // [plain header length][plain header][body ...]
    const size_t n = std::min<size_t>(data[1], size - 2);
    const std::array<uint8_t, 4> rand4{data[0], 0, 0, 0};
    const std::array<uint8_t, 8> nonce{};
    const auto auth = v::proto::MakeAuthID(v::proto::AesBlock(v::proto::AuthIDKey(v::CmdKey())),
                                           v::kTime + (data[0] >> 1) % 3 - 1, rand4);
    wire = v::proto::SealAeadRequest(v::CmdKey(), auth, nonce, {data + 2, n});
    wire.insert(wire.end(), data + 2 + n, data + size);
  } else {
    wire.assign(data + 1, data + size);
  }
  auto validator = v::NewValidator();
  fuzz::RunOneConn(wire.data(), wire.size(),
                   [validator](common::net::ConnPtr c) { return v::ServeRequest(validator, std::move(c)); });
  return 0;
}
