// The server's side of ECH: an outer ClientHello whose extensions come from the input carries an
// EncodedClientHelloInner from the input, sealed to a fixed key, so the fuzzer reaches past the
// AEAD into the inner hello decoder and its copying of outer extensions. Any input yields the
// inner hello, nothing, or a fault, never a read outside the buffers; an inner hello it yields
// parses and carries its inner marker.
//
// Input: 2-byte length n, n bytes of EncodedClientHelloInner, then the outer hello's extension
// entries (its ECH offer is appended to them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "component/tls/engine/ech.hpp"
#include "component/tls/engine/messages.hpp"
#include "component/tls/engine/wire.hpp"

using namespace ferrox::component::tls;
using namespace ferrox::component::tls::engine;

namespace {

constexpr uint8_t kConfigId = 7;
constexpr hpke::Suite kSuite{hpke::kKdfHkdfSha256, hpke::kAeadAes128Gcm};

struct Fixture {
  hpke::KeyPair server, ephemeral;
  Bytes config;  // the ECHConfig the server holds
  EchServerKeys keys;
};

const Fixture& Fixed() {
  static const Fixture f = [] {
    Fixture x;
    x.server = *hpke::DeriveKeyPair(Bytes(32, 0x11));
    x.ephemeral = *hpke::DeriveKeyPair(Bytes(32, 0x22));
    Bytes contents;
    WireWriter w(contents);
    w.U8(kConfigId);
    w.U16(hpke::kKemX25519HkdfSha256);
    w.Prefixed(2, x.server.public_key);
    w.Prefixed(2, Bytes{0, 1, 0, 1});
    w.U8(32);
    w.Prefixed(1, View("public.example"));
    w.U16(0);
    WireWriter c(x.config);
    c.U16(0xfe0d);
    c.Prefixed(2, contents);
    x.keys.push_back({x.config, x.server.private_key, false});
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t n = static_cast<size_t>(data[0]) << 8 | data[1];
  if (size - 2 < n || n > 0xff00) return 0;
  ByteView encoded(data + 2, n);
  ByteView outer_exts(data + 2 + n, size - 2 - n);
  const Fixture& f = Fixed();

  auto sender = hpke::SetupBaseS(kSuite, f.server.public_key, ech::HpkeInfo(f.config), &f.ephemeral);
  if (!sender) std::abort();
  Bytes body;
  WireWriter w(body);
  w.U16(0x0303);
  w.Put(Bytes(32, 0x33));
  w.Prefixed(1, Bytes(32, 0x44));
  w.Prefixed(2, Bytes{0x13, 0x01});
  w.Prefixed(1, Bytes{0});
  size_t exts = w.Open(2);
  w.Put(outer_exts);
  w.U16(ext::kEncryptedClientHello);
  w.Prefixed(2, ech::OuterExtension(kSuite, kConfigId, sender->enc, n + kAeadTagSize));
  w.Close(exts, 2);
  Bytes message = HandshakeMessage(HandshakeType::kClientHello, body);
  // Outer extensions that do not parse, or that hold an ECH offer of their own, end it here.
  {
    auto parsed = ParseClientHello(ByteView(message).subspan(4));
    if (!parsed || parsed->Find(ext::kEncryptedClientHello) != &parsed->extensions.back()) return 0;
  }
  const size_t at = ech::PayloadOffset(message);
  if (at == 0) std::abort();
  auto sealed = sender->context.Seal(ByteView(message).subspan(4), encoded);
  if (!sealed) std::abort();
  std::copy(sealed->begin(), sealed->end(), message.begin() + static_cast<ptrdiff_t>(at));

  auto outer = ParseClientHello(ByteView(message).subspan(4));
  if (!outer) std::abort();  // PayloadOffset parsed the same bytes
  std::optional<ech::Acceptance> accepted;
  auto result = ech::OpenInnerHello(f.keys, accepted, message, *outer);
  if (auto* inner = std::get_if<Bytes>(&result)) {
    if (!accepted) std::abort();
    auto hello = ParseClientHello(ByteView(*inner).subspan(4));
    if (!hello) std::abort();
    const auto* marker = hello->Find(ext::kEncryptedClientHello);
    if (!marker || marker->data.size() != 1) std::abort();
    // A second hello that is the same outer one reuses the enc, which the retry must not.
    auto again = ech::OpenInnerHello(f.keys, accepted, message, *outer);
    if (!std::holds_alternative<Fault>(again)) std::abort();
  } else if (std::holds_alternative<std::monostate>(result)) {
    std::abort();  // sealed to our key: it opens, or the client broke a rule
  }
  return 0;
}
