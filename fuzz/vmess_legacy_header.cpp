// The VMess server's legacy request path: the input's bytes as a plain header, encrypted under a
// valid hash of the primary or the alter ID at a time inside the window (or, for the raw form, as
// they are), so that the incremental header parser sees every size, command, address type and
// checksum; the rest of the input is the body. Nothing may crash or hang.
#include <cstdint>

#include "one_conn.hpp"
#include "vmess_fuzz.hpp"

using namespace ferrox;
namespace v = ferrox::fuzz::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> wire;
  if (data[0] & 1) {
    const uint64_t ts = static_cast<uint64_t>(v::kTime + (data[0] >> 2) % 5 - 2);
    auto id = v::proto::UserID(v::kUser);
    if (data[0] & 2) id = v::proto::NextAlterID(id);
    const auto auth = v::proto::LegacyAuth(id, ts);
    wire.assign(auth.begin(), auth.end());
    const size_t n = std::min<size_t>(data[1], size - 2);
    const size_t at = wire.size();
    wire.insert(wire.end(), data + 2, data + 2 + n);
    v::proto::LegacyHeaderCipher(v::CmdKey(), ts, true).Apply(std::span(wire).subspan(at));
    wire.insert(wire.end(), data + 2 + n, data + size);
  } else {
    wire.assign(data + 1, data + size);
  }
  auto validator = v::NewValidator();
  fuzz::RunOneConn(wire.data(), wire.size(),
                   [validator](common::net::ConnPtr c) { return v::ServeRequest(validator, std::move(c)); });
  return 0;
}
