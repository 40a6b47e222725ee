// The VMess body reader over whatever the peer may send. The first byte picks the security and the
// option bits; the second picks the form: raw bytes (mostly failing), or chunks sealed by our own
// sealer from the input's records, which the reader must hand back exactly, in order, whatever the
// masking, padding and sealed lengths.
#include <cstdint>
#include <cstdlib>

#include "one_conn.hpp"
#include "vmess_fuzz.hpp"

using namespace ferrox;
namespace v = ferrox::fuzz::vmess;

namespace {

constexpr uint8_t kSecurities[] = {v::proto::kSecurityAes128Cfb, v::proto::kSecurityAes128Gcm,
                                   v::proto::kSecurityChacha20Poly1305, v::proto::kSecurityNone};

Task<void> ReadAndCheck(common::net::ConnPtr conn, v::proto::BodyParams params, bool scripted,
                        std::vector<std::byte> want) {
  auto stream = std::make_shared<v::proto::StreamConn>(conn, std::vector<uint8_t>{},
                                                       std::make_unique<v::proto::ChunkSealer>(params), params,
                                                       std::nullopt);
  auto got = co_await v::ReadAll(stream);
  if (scripted && got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  v::proto::BodyParams params;
  params.security = kSecurities[data[0] & 3];
  params.options = static_cast<uint8_t>(data[0] >> 2) & 0x1f;
  if (params.security != v::proto::kSecurityAes128Gcm && params.security != v::proto::kSecurityChacha20Poly1305) {
    params.options &= ~v::proto::kOptionAuthenticatedLength;
  }
  params.keys.key.fill(0x42);
  params.keys.iv.fill(0x24);
  const bool scripted = data[1] & 1;
  std::vector<uint8_t> wire;
  std::vector<std::byte> want;
  if (scripted) {
    // Records of [size (1)][bytes]; sizes of 0 are skipped (an empty chunk ends the stream).
    v::proto::ChunkSealer sealer(params);
    size_t i = 2;
    while (i < size) {
      const size_t n = std::min<size_t>(data[i] * 3, size - i - 1);
      ++i;
      if (n > 0) {
        sealer.Seal({data + i, n}, wire);
        want.insert(want.end(), reinterpret_cast<const std::byte*>(data + i),
                    reinterpret_cast<const std::byte*>(data + i + n));
      }
      i += n;
    }
    if (data[1] & 2) sealer.SealEnd(wire);
  } else {
    wire.assign(data + 2, data + size);
  }
  fuzz::RunOneConn(wire.data(), wire.size(), [&](common::net::ConnPtr c) {
    return ReadAndCheck(std::move(c), params, scripted, want);
  });
  return 0;
}
