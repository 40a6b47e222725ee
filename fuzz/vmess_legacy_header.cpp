// The VMess server's legacy request path: the input's bytes as a plain header, encrypted under a
// valid hash of the primary or the alter ID at a time inside the window (or, for the raw form, as
// they are), so that the incremental header parser sees every size, command, address type and
// checksum; the rest of the input is the body. Nothing may crash or hang.
#include <cstdint>

#include "vmess_fuzz.hpp"

using namespace ferrox;
namespace v = ferrox::fuzz::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return v::ServeHeaderForm(data, size, [](uint8_t first, std::span<const uint8_t> header) {
    // The hash of the primary or the alter ID at a time inside the window, then the header
    // encrypted for that time.
    const uint64_t ts = static_cast<uint64_t>(v::kTime + (first >> 2) % 5 - 2);
    auto id = v::proto::UserID(v::kUser);
    if (first & 2) id = v::proto::NextAlterID(id);
    const auto auth = v::proto::LegacyAuth(id, ts);
    std::vector<uint8_t> wire(auth.begin(), auth.end());
    const size_t at = wire.size();
    wire.insert(wire.end(), header.begin(), header.end());
    v::proto::LegacyHeaderCipher(v::CmdKey(), ts, true).Apply(std::span(wire).subspan(at));
    return wire;
  });
}
