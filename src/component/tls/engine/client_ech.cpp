/*
 * Seals a real ClientHello inside an outer one that shows the public name, and checks whether a
 * retry request confirms the sealed hello. Both functions work on one EchAttempt: sealing appends
 * to its inner transcript and records the inner random, which the check then hashes. The check has
 * to run before the caller replaces that transcript for the second hello.
 */
#include "component/tls/engine/client_ech.hpp"

#include <algorithm>

#include "component/tls/engine/messages.hpp"
#include "component/tls/engine/wire.hpp"

namespace ferrox::component::tls::engine::client_detail {

Result<BuiltHello> SealInnerHello(Recipe recipe, HelloInput input, EchAttempt& a) {
  if (std::find(input.order.begin(), input.order.end(), ext::kEncryptedClientHello) == input.order.end()) {
    input.order.push_back(ext::kEncryptedClientHello);
  }
  // The inner hello is sent without its session id, so nothing in it may depend on its length.
  Recipe inner_recipe = recipe;
  // Padding is computed from a hello's length, which differs between the two inner builds below.
  inner_recipe.pad = false;
  HelloInput inner = input;
  inner.ech_grease = {ech::kTypeInner};
  Bytes inner_message = BuildClientHello(inner_recipe, inner).message;
  // The transcript takes the inner hello with its session id, while the sealed form built next
  // leaves it out.
  a.inner.insert(a.inner.end(), inner_message.begin(), inner_message.end());
  a.inner_random = input.random;
  inner.session_id.clear();
  Bytes encoded_message = BuildClientHello(inner_recipe, inner).message;
  // Skips the 4-byte handshake header: only the body is sealed.
  Bytes encoded = ech::PadInner(Bytes(encoded_message.begin() + 4, encoded_message.end()), input.server_name,
                                a.config.max_name_length);

  Bytes enc;
  // Only the first hello sets up the context and draws the outer random. A second one seals with
  // the same context and leaves `enc` empty.
  if (!a.context) {
    auto sender = TRY(hpke::SetupBaseS(a.config.suite, a.config.public_key, ech::HpkeInfo(a.config.raw)));
    enc = std::move(sender.enc);
    a.context.emplace(std::move(sender.context));
    RandomBytes(a.outer_random);
  }
  HelloInput outer = std::move(input);
  outer.server_name = a.config.public_name;
  outer.random = a.outer_random;
  // Reserves the exact sealed size: a 128-byte encoding with a 16-byte tag needs 144 bytes. The
  // lengths in the hello are then final before sealing, and the copy below fits.
  outer.ech_grease = ech::OuterExtension(a.config.suite, a.config.config_id, enc, encoded.size() + kAeadTagSize);
  BuiltHello built = BuildClientHello(recipe, outer);
  const size_t at = ech::PayloadOffset(built.message);
  // Offset 0 is the message's type byte, so it can only mean that no payload was found.
  if (at == 0) return Error::New("tls: cannot place the ECH payload");
  // The AAD is the outer hello's body with the payload still zero.
  auto sealed = TRY(a.context->Seal(ByteView(built.message).subspan(4), encoded));
  std::copy(sealed.begin(), sealed.end(), built.message.begin() + static_cast<ptrdiff_t>(at));
  return built;
}

bool RetryConfirmsInner(const EchAttempt& a, HashId hash, ByteView hrr, ByteView confirmation) {
  if (confirmation.size() != ech::kConfirmationSize) return false;
  Bytes transcript = HandshakeMessage(HandshakeType::kMessageHash, Digest(hash, a.inner));
  // Taken before the request is appended: with SHA-256 the hashed first hello is 4 + 32 = 36
  // bytes, and the offset inside the request is added to that.
  const size_t at = transcript.size() + EchConfirmationOffset(hrr);
  transcript.insert(transcript.end(), hrr.begin(), hrr.end());
  // The confirmation cannot cover itself, so it is hashed as zeros.
  std::fill_n(transcript.begin() + static_cast<ptrdiff_t>(at), ech::kConfirmationSize, 0);
  Bytes expected = ech::AcceptConfirmation(hash, a.inner_random, Digest(hash, transcript), ech::kRetryAcceptLabel);
  return EqualBytes(expected, confirmation);
}

}  // namespace ferrox::component::tls::engine::client_detail
