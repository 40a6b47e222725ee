// The client's side of ECH: the offer a handshake carries, the sealed inner hello inside the
// outer one, and the check of a HelloRetryRequest's confirmation.
#pragma once

#include <array>
#include <optional>

#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/ech.hpp"
#include "component/tls/engine/hpke.hpp"

namespace ferrox::component::tls::engine::client_detail {

// An ECH offer: the configuration sealed to and the inner transcript, which the handshake takes
// when the server accepts it. A HelloRetryRequest's second hello continues the same HPKE
// context and keeps the outer random.
struct EchAttempt {
  ech::ClientConfig config;
  Bytes inner;  // the inner hello; after a HelloRetryRequest, the whole inner transcript
  std::array<uint8_t, 32> inner_random{};
  std::array<uint8_t, 32> outer_random{};
  std::optional<hpke::Context> context;
  bool rejected = false;        // by a HelloRetryRequest without a confirmation
  bool retry_accepted = false;  // by a HelloRetryRequest that confirmed the inner hello
};

// Builds the inner hello of `recipe` and `input` (the real name), seals it and returns the outer
// hello that carries it under the public name, with its own random. The inner hello goes to the
// end of `a.inner`.
Result<BuiltHello> SealInnerHello(Recipe recipe, HelloInput input, EchAttempt& a);

// Whether a HelloRetryRequest (`hrr`, whole message) confirms the inner hello of `a`, whose
// transcript so far is `a.inner`.
bool RetryConfirmsInner(const EchAttempt& a, HashId hash, ByteView hrr, ByteView confirmation);

}  // namespace ferrox::component::tls::engine::client_detail
