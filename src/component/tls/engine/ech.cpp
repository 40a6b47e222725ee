/*
 * Builds and takes apart the Encrypted ClientHello pieces for both ends. For a client, it picks a
 * configuration, forms the HPKE info, pads the encoded inner hello and lays out an outer extension
 * whose payload stays zero until the hello is final. For a server, OpenInnerHello runs the way
 * back: ParseOuter, an HPKE open over the outer body with its payload zeroed, then DecodeInner,
 * which restores a full hello with the outer one's help. Parsed offers are views into the message,
 * and the offset arithmetic depends on that. What must outlast a HelloRetryRequest is kept in the
 * caller's Acceptance.
 */
#include "component/tls/engine/ech.hpp"

#include <algorithm>

#include "component/ech/config_list.hpp"
#include "component/tls/engine/messages.hpp"
#include "component/tls/engine/wire.hpp"

namespace ferrox::component::tls::engine::ech {

namespace ech_detail {

constexpr std::string_view kInfoLabel = "tls ech";

// The extensions of a ClientHello body: where they start and end, or nullopt when the body does
// not hold a whole hello. `end` is where the hello ends; padding may follow.
struct HelloLayout {
  size_t session_id_at = 0;  // the 1-byte length of the session id
  size_t session_id_end = 0;
  size_t extensions_at = 0;  // the 2-byte length of the extension block
  size_t end = 0;
};

// Positions are noted without a check at each step; the single Ok() at the end decides whether any
// of them count. With an empty session id, session_id_at is 34 (version and random) and
// session_id_end is 35.
std::optional<HelloLayout> LayoutOf(ByteView body) {
  WireReader r(body);
  HelloLayout l;
  r.Take(2 + 32);
  l.session_id_at = r.Position();
  r.Prefixed(1);
  l.session_id_end = r.Position();
  r.Prefixed(2);
  r.Prefixed(1);
  l.extensions_at = r.Position();
  r.Prefixed(2);
  l.end = r.Position();
  if (!r.Ok()) return std::nullopt;
  return l;
}

}  // namespace ech_detail

using namespace ech_detail;

// The first usable entry wins, so the list's own order is the preference. Unusable entries are
// skipped, while a list that does not parse, or has no usable entry, is an error and never a
// silent fallback.
Result<ClientConfig> PickConfig(ByteView config_list) {
  auto configs = TRY(component::ech::ParseECHConfigList(config_list));
  for (const auto& c : configs) {
    if (c.KemID != hpke::kKemX25519HkdfSha256 || c.PublicKey.size() != 32 || c.PublicName.empty()) continue;
    // An extension with the high bit set must be understood; we know none.
    if (std::any_of(c.Extensions.begin(), c.Extensions.end(), [](const auto& e) { return (e.Type & 0x8000) != 0; })) continue;
    auto suite = std::find_if(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(),
                              [](const auto& s) { return hpke::Supported({s.KDFID, s.AEADID}); });
    if (suite == c.SymmetricCipherSuite.end()) continue;
    ClientConfig out;
    out.raw = c.raw;
    out.config_id = c.ConfigID;
    out.public_key = c.PublicKey;
    out.suite = {suite->KDFID, suite->AEADID};
    out.max_name_length = c.MaxNameLength;
    out.public_name.assign(c.PublicName.begin(), c.PublicName.end());
    return out;
  }
  return Error::New("tls: no ECH configuration we can use; refusing to connect without ECH");
}

// Both ends must feed in the same configuration bytes, header included: OpenInnerHello uses its
// own copy's raw bytes, and one differing byte yields other keys.
Bytes HpkeInfo(ByteView config_raw) {
  Bytes info(kInfoLabel.begin(), kInfoLabel.end());
  info.push_back(0);
  info.insert(info.end(), config_raw.begin(), config_raw.end());
  return info;
}

// Field order mirrors ParseOuter. `payload_size` must already count the AEAD tag, because the
// length prefixes are fixed here and only the payload bytes are replaced later.
Bytes OuterExtension(const hpke::Suite& suite, uint8_t config_id, ByteView enc, size_t payload_size) {
  Bytes out;
  WireWriter w(out);
  w.U8(kTypeOuter);
  w.U16(suite.kdf);
  w.U16(suite.aead);
  w.U8(config_id);
  w.Prefixed(2, enc);
  w.Prefixed(2, Bytes(payload_size, 0));
  return out;
}

size_t PayloadOffset(ByteView hello_message) {
  if (hello_message.size() < 4) return 0;
  auto hello = ParseClientHello(hello_message.subspan(4));
  if (!hello) return 0;
  const auto* e = hello->Find(ext::kEncryptedClientHello);
  if (!e) return 0;
  auto offer = ParseOuter(e->data);
  if (!offer) return 0;
  // The parsed payload is a view into `hello_message`, so the pointer difference is its offset. A
  // real offset lies beyond the 4-byte header, which leaves 0 free to mean none.
  return static_cast<size_t>(offer->payload.data() - hello_message.data());
}

Bytes PadInner(Bytes encoded_body, const std::string& server_name, uint8_t max_name_length) {
  size_t pad = server_name.empty() ? size_t{max_name_length} + 9
                                   : (server_name.size() < max_name_length ? max_name_length - server_name.size() : 0);
  // Rounds the total up to a multiple of 32, adding nothing when it is one already. A 200-byte
  // body with an 11-byte name and a maximum of 64 gets 53 bytes, making 253, then 3 more, making
  // 256.
  pad += 31 - (encoded_body.size() + pad - 1) % 32;
  encoded_body.resize(encoded_body.size() + pad, 0);
  return encoded_body;
}

Bytes AcceptConfirmation(HashId hash, ByteView inner_random, ByteView transcript_hash, std::string_view label) {
  // The inner random travels only encrypted, so just the client and a server that opened the inner
  // hello can compute these bytes.
  Bytes prk = HkdfExtract(hash, {}, inner_random);
  return HkdfExpandLabel(hash, prk, label, transcript_hash, kConfirmationSize);
}

std::optional<OuterOffer> ParseOuter(ByteView ext_body) {
  WireReader r(ext_body);
  if (r.U8() != kTypeOuter) return std::nullopt;
  OuterOffer o;
  o.suite.kdf = r.U16();
  o.suite.aead = r.U16();
  o.config_id = r.U8();
  o.enc = r.Prefixed(2);
  o.payload = r.Prefixed(2);
  // Done() rejects both a short body and trailing bytes. An empty `enc` passes, since the hello
  // after a HelloRetryRequest must have one; OpenInnerHello checks that.
  if (!r.Done() || o.payload.empty()) return std::nullopt;
  return o;
}

Result<Bytes> DecodeInner(ByteView encoded, const ClientHelloInfo& outer) {
  static const Error kBad = Error::Sentinel("tls: malformed inner ClientHello");
  auto layout = LayoutOf(encoded);
  // The encoded form must carry an empty session id, which is its length byte alone; the outer
  // hello's id is put in its place below.
  if (!layout || layout->session_id_end != layout->session_id_at + 1) return kBad;
  if (std::any_of(encoded.begin() + static_cast<ptrdiff_t>(layout->end), encoded.end(), [](uint8_t b) { return b != 0; })) {
    return kBad;
  }
  Bytes body(encoded.begin(), encoded.begin() + static_cast<ptrdiff_t>(layout->session_id_at));
  WireWriter w(body);
  w.Prefixed(1, outer.session_id);
  body.insert(body.end(), encoded.begin() + static_cast<ptrdiff_t>(layout->session_id_end),
              encoded.begin() + static_cast<ptrdiff_t>(layout->extensions_at));
  // Extensions, with each ech_outer_extensions entry replaced by the outer ones it names, which
  // must come in the outer hello's order.
  WireReader in(encoded.subspan(layout->extensions_at, layout->end - layout->extensions_at));
  WireReader exts(in.Prefixed(2));
  size_t block = w.Open(2);
  // Only moves forward, even across several lists, so each outer extension is copied at most once.
  // With outer types 10, 51, 43, the list 51, 43 works, but 43, 51 fails: the search for 51 starts
  // after 43.
  size_t next_outer = 0;
  while (exts.Ok() && !exts.Empty()) {
    uint16_t type = exts.U16();
    ByteView data = exts.Prefixed(2);
    if (type != kOuterExtensions) {
      w.U16(type);
      w.Prefixed(2, data);
      continue;
    }
    WireReader list(data);
    std::vector<uint16_t> types = list.U16List(1);
    if (!list.Done() || types.empty()) return kBad;
    for (uint16_t t : types) {
      if (t == ext::kEncryptedClientHello) return kBad;
      while (next_outer < outer.extensions.size() && outer.extensions[next_outer].type != t) ++next_outer;
      if (next_outer == outer.extensions.size()) return kBad;
      w.U16(t);
      w.Prefixed(2, outer.extensions[next_outer].data);
      ++next_outer;
    }
  }
  // A truncated extension ends the loop through Ok() and is caught here, before the rebuilt hello
  // is returned.
  if (!exts.Done()) return kBad;
  w.Close(block, 2);
  return HandshakeMessage(HandshakeType::kClientHello, body);
}

InnerHello OpenInnerHello(const EchServerKeys& keys, std::optional<Acceptance>& accepted, ByteView message,
                          const ClientHelloInfo& outer) {
  const auto* offer_ext = outer.Find(ext::kEncryptedClientHello);
  if (!offer_ext) {
    if (accepted) return Fault{AlertCode::kMissingExtension, "the second ClientHello drops its ECH offer"};
    return std::monostate{};
  }
  if (!offer_ext->data.empty() && offer_ext->data[0] == kTypeInner) {
    return Fault{AlertCode::kIllegalParameter, "an inner ECH extension in the outer ClientHello"};
  }
  auto offer = ParseOuter(offer_ext->data);
  if (!offer) return Fault{AlertCode::kDecodeError, "malformed ECH extension"};
  // The AAD is the outer hello's body with the payload zero.
  Bytes aad(message.begin() + 4, message.end());
  // `aad` lacks the 4-byte message header, so a payload at byte 300 of the message is at 296 here.
  const size_t at = static_cast<size_t>(offer->payload.data() - message.data()) - 4;
  std::fill_n(aad.begin() + static_cast<ptrdiff_t>(at), offer->payload.size(), 0);

  std::optional<Bytes> encoded;
  // The second hello reuses the HPKE context of the first, hence the empty `enc`. Failing to open
  // is a fault here, not a return to the outer hello, because the first one was already accepted.
  if (accepted) {
    if (offer->config_id != accepted->config_id || offer->suite.kdf != accepted->suite.kdf ||
        offer->suite.aead != accepted->suite.aead || !offer->enc.empty()) {
      return Fault{AlertCode::kIllegalParameter, "the second ClientHello changes its ECH offer"};
    }
    auto opened = accepted->context->Open(aad, offer->payload);
    if (!opened) return Fault{AlertCode::kDecryptError, "the second inner ClientHello does not open"};
    encoded = std::move(*opened);
  } else {
    // A config id is one byte and may be shared by several keys, so a key that fails to set up or
    // open only moves the search on.
    for (const auto& key : keys) {
      auto parsed = component::ech::ParseECHConfig(key.config);
      if (!parsed || parsed->skip) continue;
      const auto& c = parsed->config;
      if (c.ConfigID != offer->config_id || c.KemID != hpke::kKemX25519HkdfSha256) continue;
      const bool listed = std::any_of(c.SymmetricCipherSuite.begin(), c.SymmetricCipherSuite.end(), [&](const auto& s) {
        return s.KDFID == offer->suite.kdf && s.AEADID == offer->suite.aead;
      });
      if (!listed || !hpke::Supported(offer->suite)) continue;
      auto context = hpke::SetupBaseR(offer->suite, offer->enc, key.private_key, HpkeInfo(c.raw));
      if (!context) continue;
      if (auto opened = context->Open(aad, offer->payload)) {
        encoded = std::move(*opened);
        // Set only after the payload opened, and with the context that opened it, so the second
        // hello continues from that state.
        accepted = Acceptance{offer->config_id, offer->suite, std::move(*context)};
        break;
      }
    }
    if (!encoded) return std::monostate{};
  }
  auto inner = DecodeInner(*encoded, outer);
  // Cuts the leading "tls: ", which EngineStream::FaultError puts in front of a fault's text.
  if (!inner) return Fault{AlertCode::kIllegalParameter, inner.error().Message().substr(5)};
  auto inner_hello = ParseClientHello(ByteView(*inner).subspan(4));
  if (!inner_hello) return Fault{AlertCode::kIllegalParameter, "malformed inner ClientHello"};
  const auto* marker = inner_hello->Find(ext::kEncryptedClientHello);
  if (!marker || marker->data.size() != 1 || marker->data[0] != kTypeInner) {
    return Fault{AlertCode::kIllegalParameter, "the inner ClientHello lacks its ECH extension"};
  }
  return std::move(*inner);
}

Bytes RetryConfigs(const EchServerKeys& keys) {
  Bytes list;
  WireWriter w(list);
  size_t m = w.Open(2);
  for (const auto& k : keys) {
    if (k.send_as_retry) w.Put(k.config);
  }
  w.Close(m, 2);
  // With no key marked for retry, the list would be just its two length bytes; the caller gets an
  // empty result instead.
  return list.size() > 2 ? list : Bytes{};
}

}  // namespace ferrox::component::tls::engine::ech
