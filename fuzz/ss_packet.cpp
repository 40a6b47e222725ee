// The Shadowsocks datagram decoders over any datagram: an AEAD method and a stream method open it
// in place (failing cleanly when it is short or forged), and whatever is packed opens again to the
// same plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "transport/shadowsocks/shadowaead/conn.hpp"
#include "transport/shadowsocks/shadowstream/conn.hpp"

namespace aead = ferrox::transport::shadowsocks::shadowaead;
namespace stream = ferrox::transport::shadowsocks::shadowstream;

namespace {

void Check(bool ok) {
  // Aborts instead of using assert, so the checks still hold in builds with NDEBUG and libFuzzer
  // records the input as a crash.
  if (!ok) std::abort();
}

const std::vector<std::byte> kKey(32, std::byte{0x5a});

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for later ones; both 16-byte keys are prefixes of kKey.
  static const auto gcm = *aead::AESGCM(std::span(kKey).first(16));
  static const auto chacha = *aead::Chacha20Poly1305(kKey);
  static const auto ctr = *stream::AESCTR(std::span(kKey).first(16));
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);

  for (const auto* cipher : {gcm.get(), chacha.get()}) {
    std::vector<std::byte> datagram(in.begin(), in.end());
    // The plaintext lands right behind the salt in the same buffer. The min keeps subspan within
    // bounds when the datagram is shorter than a salt.
    auto plain = aead::Unpack(std::span(datagram).subspan(std::min(datagram.size(), cipher->SaltSize())), datagram, *cipher);
    if (plain) Check(plain->size() + cipher->SaltSize() + 16 == size);

    std::vector<std::byte> out(65536);
    auto packed = aead::Pack(out, in, *cipher);
    // Salt and 16-byte tag must fit as well: with a 16-byte salt, 65504 input bytes just fit and
    // 65505 must be refused.
    if (size + cipher->SaltSize() + 16 > out.size()) {
      Check(!packed.has_value());
      continue;
    }
    Check(packed.has_value() && packed->size() == size + cipher->SaltSize() + 16);
    // Unpack overwrites its input, so it works on a copy of the packed bytes.
    std::vector<std::byte> copy(packed->begin(), packed->end());
    auto opened = aead::Unpack(std::span(copy).subspan(cipher->SaltSize()), copy, *cipher);
    Check(opened.has_value() && std::equal(opened->begin(), opened->end(), in.begin(), in.end()));
  }

  std::vector<std::byte> datagram(in.begin(), in.end());
  auto plain = stream::UnpackInplace(datagram, *ctr);
  // There is no tag to fail here, so length alone decides: 16 bytes open to an empty plaintext, 15
  // are refused.
  Check(plain.has_value() == (size >= 16));
  std::vector<std::byte> out(65536);
  auto packed = stream::Pack(out, in, *ctr);
  if (packed) {
    std::vector<std::byte> copy(packed->begin(), packed->end());
    auto opened = stream::UnpackInplace(copy, *ctr);
    Check(opened.has_value() && std::equal(opened->begin(), opened->end(), in.begin(), in.end()));
  }
  return 0;
}
