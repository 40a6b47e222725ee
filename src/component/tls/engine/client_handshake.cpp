// The client side of the TLS 1.3 handshake.
#include <openssl/x509.h>

#include <algorithm>

#include "component/ca/x509.hpp"
#include "component/tls/engine/client_ech.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/wire.hpp"
#include "component/tls/peer_check.hpp"
#include "component/tls/session_cache.hpp"

namespace ferrox::component::tls::engine {

namespace client_detail {

constexpr uint16_t kTls13 = 0x0304;

// The fault a failed chain check is reported with.
AlertCode AlertForChainError(const Error& e) {
  // The choice rests on the wording of the error, so rewording a chain error can change the alert
  // sent. Text that matches neither phrase gives the general certificate alert.
  const std::string& m = e.Message();
  if (m.find("expired") != std::string::npos) return AlertCode::kCertificateExpired;
  if (m.find("unknown authority") != std::string::npos) return AlertCode::kUnknownCa;
  return AlertCode::kBadCertificate;
}

// One pre-shared key offered in the hello.
struct OfferedPsk {
  // Shared ownership keeps the secret and the stored certificates alive until the handshake ends,
  // even if the cache drops the session. A null session means no PSK is offered.
  std::shared_ptr<const Session> session;
  const CipherSuite* suite = nullptr;
};

// Writes the binder of `psk` into `hello`: a Finished MAC under the binder key over the
// transcript up to the binders (`prefix` is what came before this hello: the first hello's hash
// and the retry request).
void FillBinder(BuiltHello& hello, const OfferedPsk& psk, ByteView prefix) {
  // Uses the suite of the session, not a negotiated one: the first hello's binder is made before
  // the server has chosen.
  KeySchedule ks(*psk.suite, psk.session->psk);
  Bytes partial(prefix.begin(), prefix.end());
  // The cut is at the binders list, so the binder covers the ticket and its age but not itself.
  // Those fields must be final before this runs.
  partial.insert(partial.end(), hello.message.begin(), hello.message.begin() + static_cast<ptrdiff_t>(hello.binders_offset));
  Bytes binder = ks.FinishedMac(ks.ResumptionBinderKey(), ks.Hash(partial));
  // The binders list: 2-byte length, then one 1-byte length and the binder.
  std::copy(binder.begin(), binder.end(), hello.message.begin() + static_cast<ptrdiff_t>(hello.binders_offset + 3));
}

uint32_t TicketAge(const Session& s) {
  auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.received);
  // The sum wraps modulo 2^32 as TLS 1.3 defines: an age of 5000 ms with an age_add of 4294967000
  // gives 4704.
  return static_cast<uint32_t>(age.count()) + s.age_add;
}

}  // namespace client_detail

using namespace client_detail;

// Turns the configuration into a TLS 1.3 offer. Suites and groups that the engine does not know
// are dropped without an error, and a list left empty that way gets the same defaults as one that
// was never set.
Recipe EngineStream::PlainRecipe(const Config& config) {
  Recipe r;
  for (const auto& name : config.cipher_suites) {
    if (const CipherSuite* s = FindSuite(name)) r.cipher_suites.push_back(s->id);
  }
  if (r.cipher_suites.empty()) r.cipher_suites = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  for (uint16_t g : config.curve_preferences) {
    if (GroupSupported(g)) r.groups.push_back(g);
  }
  if (r.groups.empty()) r.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  // One share, for the first group only. A server that wants another group from the list asks for
  // it with a HelloRetryRequest, at the cost of a round trip.
  r.key_share_groups = {r.groups.front()};
  r.signature_algorithms = Tls13SignatureSchemes();
  r.versions = {kTls13};
  r.extensions = {ext::kServerName,         ext::kSupportedGroups,       ext::kSignatureAlgorithms,
                  ext::kAlpn,               ext::kSupportedVersions,     ext::kPskKeyExchangeModes,
                  ext::kKeyShare};
  return r;
}

// Works in two modes. With a public name, used when ECH was not accepted, the chain is checked for
// that name and nothing is recorded. Without one, it is checked for the configured name, stored in
// the state and shown to the verify_connection hook.
std::optional<Fault> EngineStream::CheckServerCertificate(const std::vector<Bytes>& chain, const std::string& public_name) {
  if (chain.empty()) return Fault{AlertCode::kDecodeError, "the server sent no certificate"};
  std::vector<ca::DerBytes> der(chain.begin(), chain.end());
  if (!public_name.empty()) {
    Config outer = *config_;
    outer.server_name = public_name;
    // substr(5) cuts the "tls: " prefix, so the errors of the chain check have to carry it.
    if (Error e = CheckPeerChain(outer, true, der)) return Fault{AlertForChainError(e), e.Message().substr(5)};
    return std::nullopt;
  }
  if (Error e = CheckPeerChain(*config_, true, der)) return Fault{AlertForChainError(e), e.Message().substr(5)};
  {
    std::lock_guard lock(mu_);
    state_.peer_certificates = der;
  }
  // The hook runs with mu_ released, so it does not hold up other users of the state. It sees the
  // version, group, name and certificates; the other fields still have their defaults.
  if (config_->verify_connection) {
    ConnectionState st;
    st.version = kTls13;
    {
      std::lock_guard lock(mu_);
      st.key_exchange_group = state_.key_exchange_group;
    }
    st.server_name = config_->server_name;
    st.peer_certificates = std::move(der);
    if (Error e = config_->verify_connection(st)) {
      std::string text = e.Message();
      // The hook's text comes from outside the engine, so the prefix is cut only when it is there.
      return Fault{AlertCode::kBadCertificate, text.starts_with("tls: ") ? text.substr(5) : text};
    }
  }
  return std::nullopt;
}

// The chain must not be empty; CheckServerCertificate has refused that case before this is called.
std::optional<Fault> EngineStream::VerifyPeerSignature(const std::vector<Bytes>& chain, const CertificateVerifyInfo& cv,
                                                        ByteView transcript_hash) {
  // d2i_X509 moves the pointer it is given, hence a local one.
  const uint8_t* p = chain.front().data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(chain.front().size())), X509_free);
  // The key is borrowed from `leaf` and is valid only as long as that lives.
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  if (!key) return Fault{AlertCode::kBadCertificate, "cannot read the peer's certificate key"};
  // The signed content names the signing side: the flag is client_ when checking the peer and
  // false for the client's own signature, so a signature from one side cannot stand in for the
  // other's.
  Bytes content = SignedContent(client_, transcript_hash);
  if (Error e = VerifySignature(cv.scheme, key, content, cv.signature)) return Fault{AlertCode::kDecryptError, e.Message().substr(5)};
  return std::nullopt;
}

// Answers a certificate request. Without a key pair, or with a key that fits none of the requested
// schemes, it still sends a Certificate message with an empty chain and leaves out
// CertificateVerify, as TLS 1.3 requires.
Task<std::optional<EngineStream::Failure>> EngineStream::SendClientCertificate(const CertificateRequestInfo& request) {
  ca::KeyPairPtr pair = config_->get_client_certificate ? config_->get_client_certificate()
                        : config_->certificates.empty() ? nullptr
                                                        : config_->certificates.front();
  uint16_t scheme = pair && pair->key ? PickScheme(pair->key.get(), request.signature_algorithms) : 0;
  std::vector<Bytes> chain;
  if (scheme) {
    for (const auto& c : pair->chain) chain.push_back(ca::ToDer(c.get()));
  }
  Bytes cert = BuildCertificate(request.context, chain);
  // Must come before signing: the signature covers the transcript up to and including this
  // Certificate.
  transcript_.insert(transcript_.end(), cert.begin(), cert.end());
  Bytes flight = cert;
  if (scheme) {
    auto sig = Sign(scheme, pair->key.get(), SignedContent(false, TranscriptHash()));
    if (!sig) co_return Failure(Fault{AlertCode::kInternalError, sig.error().Message().substr(5)});
    Bytes cv = BuildCertificateVerify(scheme, *sig);
    transcript_.insert(transcript_.end(), cv.begin(), cv.end());
    flight.insert(flight.end(), cv.begin(), cv.end());
  }
  // Only queues the flight; the last drain of RunClientHandshake sends it together with the
  // Finished.
  std::lock_guard lock(mu_);
  QueueRecords(ContentType::kHandshake, flight);
  co_return std::nullopt;
}

// Runs the handshake in order: offer, at most one retry, key agreement, the server's protected
// flight, then the client's own. The transcript grows with each message, and every secret depends
// on what it holds at that moment, so the appends and derivations must keep their order. Faults in
// what the server sends go through Fail with an alert code; local errors are returned directly.
Task<Error> EngineStream::RunClientHandshake() {
  const Recipe& recipe = recipe_;
  HelloInput input;
  input.server_name = config_->server_name;
  input.alpn = config_->next_protos;
  RandomBytes(input.random);
  // QUIC has no middlebox compatibility mode: no session id there.
  input.session_id.resize(quic_ ? 0 : 32);
  RandomBytes(input.session_id);
  if (quic_) input.quic_transport_params = quic_->transport_params();
  std::vector<KeyShare> shares;
  for (uint16_t g : recipe.key_share_groups) {
    if (!GroupSupported(g)) continue;
    auto share = KeyShare::Generate(g);
    if (!share) co_return share.error();
    input.key_shares.push_back({g, share->Public()});
    // Keeps the private half beside the public one just offered; the ServerHello's share is later
    // matched to it by group.
    shares.push_back(std::move(*share));
  }
  if (shares.empty()) co_return Error::New("tls: the ClientHello offers no key share we can complete");

  OfferedPsk psk;
  // Without a server name the remote address identifies the server in the session cache.
  const std::string cache_key = config_->server_name.empty() ? inner_->RemoteAddr().String() : config_->server_name;
  const bool use_ech = !config_->encrypted_client_hello_config_list.empty();
  // No PSK beside ECH: a ticket would tie the outer hello to the earlier connection.
  if (config_->client_session_cache && !config_->session_id_generator && !use_ech) {
    auto session = config_->client_session_cache->GetOwn(cache_key);
    const CipherSuite* suite = session ? FindSuite(session->cipher_suite) : nullptr;
    // A session is offered only if its suite is in this hello too and its lifetime has not run
    // out; otherwise the handshake goes on without a PSK.
    bool offered = suite && std::find(recipe.cipher_suites.begin(), recipe.cipher_suites.end(), suite->id) != recipe.cipher_suites.end();
    if (offered && std::chrono::steady_clock::now() - session->received < session->lifetime) psk = {session, suite};
  }
  // The hash size reserves room for the binder, 32 bytes for SHA-256, which FillBinder writes once
  // the rest of the hello is there.
  if (psk.session) input.psks.push_back({psk.session->ticket, TicketAge(*psk.session), HashSize(psk.suite->hash)});
  // Called once, before the first build; the retry builds its hello from the same `input`.
  DrawPerConnection(recipe, input);

  std::optional<EchAttempt> ech;
  BuiltHello hello;
  if (use_ech) {
    // The outer hello is authenticated together with the sealed payload, so editing its bytes
    // afterwards would keep the server from opening it.
    if (config_->session_id_generator || hello_hook_) co_return Error::New("tls: ECH cannot go with a rewritten ClientHello");
    auto picked = ech::PickConfig(config_->encrypted_client_hello_config_list);
    if (!picked) co_return picked.error();
    ech.emplace();
    ech->config = std::move(*picked);
    auto sealed = SealInnerHello(recipe, input, *ech);
    if (!sealed) co_return sealed.error();
    hello = std::move(*sealed);
  } else {
    hello = BuildClientHello(recipe, input);
  }
  if (config_->session_id_generator) {
    constexpr size_t kSessionIdOffset = 4 + 2 + 32 + 1;
    config_->session_id_generator(hello.message);
    // Reads the id back from the message at offset 4 + 2 + 32 + 1 = 39, because the server's echo
    // is compared with `input`.
    input.session_id.assign(hello.message.begin() + kSessionIdOffset, hello.message.begin() + kSessionIdOffset + 32);
  }
  if (psk.session) FillBinder(hello, psk, {});
  if (hello_hook_) {
    if (Error e = hello_hook_(hello.message, shares)) co_return e;
    // The session id follows the handshake header, the version and the random.
    constexpr size_t kSessionIdAt = 4 + 2 + 32 + 1;
    input.session_id.assign(hello.message.begin() + kSessionIdAt,
                            hello.message.begin() + static_cast<ptrdiff_t>(kSessionIdAt + input.session_id.size()));
  }
  // Taken after the generator and the hook, so the transcript holds the bytes that are really
  // sent.
  transcript_ = hello.message;
  sent_hello_ = hello.message;
  {
    std::lock_guard lock(mu_);
    QueueRecords(ContentType::kHandshake, hello.message);
  }
  // Set after the first hello is queued, so only the records queued later carry this version.
  record_version_ = 0x0303;
  if (!co_await write_mu_.Lock()) co_return Error::Canceled();
  // No unlock follows here: with `true` the drain gives write_mu_ back itself, unlike the last
  // drain of this method.
  if (Error e = co_await DrainTx(true)) co_return e;

  // ServerHello, perhaps after one HelloRetryRequest.
  ServerHelloInfo sh;
  Bytes sh_bytes;
  for (bool retried = false;;) {
    auto m = co_await ReadHandshakeMessage();
    if (auto* f = std::get_if<Failure>(&m)) co_return co_await Fail(std::move(*f));
    auto& msg = std::get<HandshakeBuffer::Message>(m);
    if (msg.type != HandshakeType::kServerHello) {
      co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "expected a ServerHello"});
    }
    auto parsed = ParseServerHello(msg.body);
    if (!parsed) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed ServerHello"});
    sh = std::move(*parsed);
    // Copied because the bytes are hashed again for ECH and the key schedule, after the received
    // message is gone.
    sh_bytes.assign(msg.whole.begin(), msg.whole.end());
    if (sh.version != kTls13) {
      co_return co_await Fail(Fault{AlertCode::kProtocolVersion, "the server did not select TLS 1.3"});
    }
    // Holds for a retry request as well as for the final ServerHello: the session id must come
    // back unchanged, and the suite must be both offered and implemented.
    if (!EqualBytes(sh.session_id, input.session_id) ||
        std::find(recipe.cipher_suites.begin(), recipe.cipher_suites.end(), sh.cipher_suite) == recipe.cipher_suites.end() ||
        !FindSuite(sh.cipher_suite)) {
      co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the server selected parameters we did not offer"});
    }
    if (!sh.retry) break;

    // HelloRetryRequest: a share of the group the server names, the same hello otherwise.
    const uint16_t group = sh.key_share_group;
    const bool have_share = std::any_of(shares.begin(), shares.end(), [&](const KeyShare& s) { return s.Group() == group; });
    // Refuses a second retry, a retry that would change nothing, and a group that was not offered.
    // With groups X25519 and P-256 and a share for X25519, a request for P-256 passes and one for
    // X25519 fails.
    if (retried || (group == 0 && sh.cookie.empty()) || have_share ||
        (group != 0 && (std::find(recipe.groups.begin(), recipe.groups.end(), group) == recipe.groups.end() || !GroupSupported(group)))) {
      co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "unacceptable HelloRetryRequest"});
    }
    retried = true;
    suite_ = FindSuite(sh.cipher_suite);
    // After a retry TLS 1.3 puts a hash in place of the first hello. transcript_ still holds just
    // that hello, so with SHA-256 the prefix is 36 bytes followed by the request.
    Bytes prefix = HandshakeMessage(HandshakeType::kMessageHash, Digest(suite_->hash, transcript_));
    prefix.insert(prefix.end(), sh_bytes.begin(), sh_bytes.end());
    Recipe second = recipe;
    if (group != 0) {
      auto share = KeyShare::Generate(group);
      if (!share) co_return share.error();
      input.key_shares = {{group, share->Public()}};
      // The earlier shares go, so the ServerHello can only answer the group it asked for. A
      // request with just a cookie leaves them as they were.
      shares = {std::move(*share)};
      second.key_share_groups = {group};
    }
    input.cookie = sh.cookie;
    // With ECH both hellos are retried: the inner one, when the request confirms it, continues
    // the inner transcript; otherwise the outer one stands and the offer only goes along.
    std::optional<Bytes> inner_prefix;
    if (ech) {
      // Compares against the first inner hello, so it must run before ech->inner is replaced
      // below.
      const bool confirmed = !ech->rejected && RetryConfirmsInner(*ech, suite_->hash, sh_bytes, sh.ech_confirmation);
      if (confirmed) {
        ech->retry_accepted = true;
        inner_prefix = HandshakeMessage(HandshakeType::kMessageHash, Digest(suite_->hash, ech->inner));
        inner_prefix->insert(inner_prefix->end(), sh_bytes.begin(), sh_bytes.end());
      } else if (!sh.ech_confirmation.empty()) {
        co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the HelloRetryRequest's ECH confirmation does not verify"});
      } else {
        ech->rejected = true;
      }
    }
    // A PSK for another hash cannot be used with the suite the server chose.
    if (psk.session && psk.suite->hash != suite_->hash) {
      psk = {};
      input.psks.clear();
    }
    // Time has passed since the first hello, so the age is computed again before the binder covers
    // it.
    if (psk.session) input.psks[0].obfuscated_age = TicketAge(*psk.session);
    if (ech) {
      // Seeds the inner transcript, to which sealing appends the second inner hello. After a
      // rejection it starts empty, as it is no longer consulted.
      ech->inner = inner_prefix ? std::move(*inner_prefix) : Bytes{};
      auto sealed = SealInnerHello(second, input, *ech);
      if (!sealed) co_return sealed.error();
      hello = std::move(*sealed);
    } else {
      hello = BuildClientHello(second, input);
    }
    // This binder also covers the hashed first hello and the retry request, not only the new
    // hello.
    if (psk.session) FillBinder(hello, psk, prefix);
    transcript_ = prefix;
    transcript_.insert(transcript_.end(), hello.message.begin(), hello.message.end());
    sent_hello_ = hello.message;
    {
      std::lock_guard lock(mu_);
      QueueRecords(ContentType::kChangeCipherSpec, std::array<uint8_t, 1>{1});
      QueueRecords(ContentType::kHandshake, hello.message);
    }
    // Keeps the later step from queuing another change_cipher_spec.
    sent_ccs_ = true;
    if (!co_await write_mu_.Lock()) co_return Error::Canceled();
    if (Error e = co_await DrainTx(true)) co_return e;
  }

  const CipherSuite* suite = FindSuite(sh.cipher_suite);
  // At this point suite_ is set only if there was a retry, and the ServerHello must then keep to
  // that suite.
  if (suite_ && suite_ != suite) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the cipher suite changed after HelloRetryRequest"});
  suite_ = suite;
  const bool resumed = sh.psk_identity.has_value();
  // Only one PSK is ever offered, so index 0 is the one valid answer. The hash has to match but
  // the suite may differ: a session from AES-128-GCM-SHA256 can resume under
  // ChaCha20-Poly1305-SHA256.
  if (resumed && (!psk.session || *sh.psk_identity != 0 || psk.suite->hash != suite_->hash)) {
    co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the server selected a PSK we did not offer"});
  }
  auto share = std::find_if(shares.begin(), shares.end(), [&](const KeyShare& s) { return s.Group() == sh.key_share_group; });
  if (share == shares.end()) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the server's key share is for a group we did not offer"});
  auto shared = share->Agree(sh.key_share);
  if (!shared) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "invalid key share from the server"});
  {
    std::lock_guard lock(mu_);
    state_.key_exchange_group = share->Group();
  }

  // The server accepted ECH when the end of its random confirms the inner hello; the transcript
  // then is the inner hello's.
  bool ech_accepted = false;
  if (ech && !ech->rejected) {
    Bytes confirm = ech->inner;
    confirm.insert(confirm.end(), sh_bytes.begin(), sh_bytes.end());
    // The confirmation is the last 8 bytes of the server random, starting at 4 + 2 + 24 = 30 in
    // the message. It is zeroed in this copy only; sh_bytes stays as received.
    const size_t at = ech->inner.size() + ech::kConfirmationOffset;
    std::fill_n(confirm.begin() + static_cast<ptrdiff_t>(at), ech::kConfirmationSize, 0);
    Bytes expected = ech::AcceptConfirmation(suite_->hash, ech->inner_random, Digest(suite_->hash, confirm));
    ech_accepted = EqualBytes(expected, ByteView(sh_bytes).subspan(ech::kConfirmationOffset, ech::kConfirmationSize));
    // A server that confirmed the inner hello in its retry request cannot turn back.
    if (!ech_accepted && ech->retry_accepted) {
      co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the ServerHello does not confirm the ECH the retry request accepted"});
    }
    // Switches before the ServerHello is appended, so all later hashes, and with them the keys,
    // rest on the inner hello.
    if (ech_accepted) transcript_ = ech->inner;
  }
  // Not accepted: the handshake runs on with the outer hello only to learn the server's retry
  // configurations under a certificate for the public name, and then fails.
  const std::string outer_name = ech && !ech_accepted ? ech->config.public_name : std::string();
  Bytes retry_configs;

  if (record_mask_) pending_mask_ = record_mask_(sh.random);
  // The early secret takes the PSK only when the server chose it; an offered but unused one has no
  // part in the keys.
  schedule_.emplace(*suite_, resumed ? ByteView(psk.session->psk) : ByteView{});
  schedule_->SetSharedSecret(*shared);
  transcript_.insert(transcript_.end(), sh_bytes.begin(), sh_bytes.end());
  // Both handshake secrets cover the hellos up to and including the ServerHello, so the hash is
  // taken before anything more is read.
  const Bytes hs_hash = TranscriptHash();
  const Bytes client_hs = schedule_->ClientHandshakeSecret(hs_hash);
  const Bytes server_hs = schedule_->ServerHandshakeSecret(hs_hash);
  SetReadSecret(server_hs);
  {
    std::lock_guard lock(mu_);
    // Middlebox compatibility: one change_cipher_spec before the first protected record.
    if (!sent_ccs_) QueueRecords(ContentType::kChangeCipherSpec, std::array<uint8_t, 1>{1});
    sent_ccs_ = true;
  }
  // Follows the change_cipher_spec above, which has to be queued ahead of the first record under
  // the new keys.
  SetWriteSecret(client_hs);

  // EncryptedExtensions, then the certificate flight (unless resumed), then Finished.
  std::optional<CertificateRequestInfo> cert_request;
  std::vector<Bytes> chain;
  // Names what may come next; any other message type ends the handshake. A full handshake passes
  // through the certificate steps, with the request optional and accepted once, while a resumed
  // one goes from the extensions straight to Finished.
  enum class Step { kExtensions, kCertificateOrRequest, kCertificate, kCertificateVerify, kFinished } step = Step::kExtensions;
  while (true) {
    auto m = co_await ReadHandshakeMessage();
    if (auto* f = std::get_if<Failure>(&m)) co_return co_await Fail(std::move(*f));
    auto& msg = std::get<HandshakeBuffer::Message>(m);
    // CertificateVerify and Finished cover the transcript up to but not including themselves, so
    // the hash is taken before the message is appended.
    const Bytes before = TranscriptHash();
    transcript_.insert(transcript_.end(), msg.whole.begin(), msg.whole.end());
    if (step == Step::kExtensions && msg.type == HandshakeType::kEncryptedExtensions) {
      auto ee = ParseEncryptedExtensions(msg.body);
      if (!ee) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed EncryptedExtensions"});
      const auto& offered = recipe.alpn ? *recipe.alpn : config_->next_protos;
      // No protocol at all is acceptable here; a name must be one from the offer. Over QUIC the
      // check below also refuses silence if something was offered.
      if (!ee->alpn.empty() && std::find(offered.begin(), offered.end(), ee->alpn) == offered.end()) {
        co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the server selected a protocol we did not offer"});
      }
      if (quic_) {
        if (ee->alpn.empty() && !offered.empty()) {
          co_return co_await Fail(Fault{AlertCode::kNoApplicationProtocol, "the server selected no application protocol"});
        }
        if (auto f = TakeQuicParams(ee->quic_transport_params)) co_return co_await Fail(std::move(*f));
      }
      retry_configs = std::move(ee->ech_retry_configs);
      // Held to the end of this branch, which does not suspend after this point.
      std::lock_guard lock(mu_);
      state_.negotiated_protocol = ee->alpn;
      step = resumed ? Step::kFinished : Step::kCertificateOrRequest;
    } else if (step == Step::kCertificateOrRequest && msg.type == HandshakeType::kCertificateRequest) {
      auto req = ParseCertificateRequest(msg.body);
      if (!req) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed CertificateRequest"});
      cert_request = std::move(*req);
      step = Step::kCertificate;
    } else if ((step == Step::kCertificateOrRequest || step == Step::kCertificate) &&
               (msg.type == HandshakeType::kCertificate || msg.type == HandshakeType::kCompressedCertificate)) {
      // Declared outside the inner block because `body` may point into it until parsing is done.
      // The transcript has already taken the compressed message as it was sent.
      Bytes inflated;
      ByteView body = msg.body;
      if (msg.type == HandshakeType::kCompressedCertificate) {
        auto d = DecompressCertificate(msg.body, recipe.cert_compression);
        if (!d) co_return co_await Fail(Fault{AlertCode::kBadCertificate, d.error().Message().substr(5)});
        inflated = std::move(*d);
        body = inflated;
      }
      auto parsed = ParseCertificate(body, {});
      if (!parsed) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed Certificate"});
      chain = std::move(*parsed);
      // A non-empty outer_name makes this check the public name instead of the configured one.
      if (auto f = CheckServerCertificate(chain, outer_name)) co_return co_await Fail(std::move(*f));
      step = Step::kCertificateVerify;
    } else if (step == Step::kCertificateVerify && msg.type == HandshakeType::kCertificateVerify) {
      auto cv = ParseCertificateVerify(msg.body);
      if (!cv) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed CertificateVerify"});
      // Shows that the server holds the key of the chain just checked; `before` covers everything
      // through its Certificate.
      if (auto f = VerifyPeerSignature(chain, *cv, before)) co_return co_await Fail(std::move(*f));
      step = Step::kFinished;
    } else if (step == Step::kFinished && msg.type == HandshakeType::kFinished) {
      // Keyed with the handshake secret, not an application one, so server_hs is kept until here.
      Bytes expected = schedule_->FinishedMac(server_hs, before);
      if (!EqualBytes(expected, msg.body)) co_return co_await Fail(Fault{AlertCode::kDecryptError, "the server's Finished does not verify"});
      break;
    } else {
      co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "unexpected handshake message"});
    }
  }
  // The read keys change after the server's Finished, so no handshake bytes may be left over from
  // the old ones.
  if (!hs_buf_.Empty()) co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "handshake data after the server's Finished"});
  // Waits until the certificate and Finished have verified, so the retry configurations kept here
  // come from a server that proved the public name. They are stored before Fail so that they
  // outlast the failed handshake.
  if (ech && !ech_accepted) {
    const bool offered = !retry_configs.empty();
    {
      std::lock_guard lock(mu_);
      ech_retry_configs_ = std::move(retry_configs);
    }
    co_return co_await Fail(Fault{AlertCode::kEchRequired, offered ? "the server did not accept ECH and offered other ECH configurations"
                                                                   : "the server did not accept ECH"});
  }

  // Moves the schedule on to the master secret, from which the application secrets below derive.
  // The handshake secrets were copied out earlier and still key the client's Finished.
  schedule_->ToMaster();
  // Taken before the client's messages are appended: the application and exporter secrets end at
  // the server's Finished.
  const Bytes server_finished_hash = TranscriptHash();
  const Bytes client_ap = schedule_->ClientAppSecret(server_finished_hash);
  const Bytes server_ap = schedule_->ServerAppSecret(server_finished_hash);
  exporter_master_ = schedule_->ExporterMasterSecret(server_finished_hash);
  if (cert_request) {
    if (auto f = co_await SendClientCertificate(*cert_request)) co_return co_await Fail(std::move(*f));
  }
  // Covers the client's Certificate and CertificateVerify too, if they were sent, so it has to
  // follow them.
  Bytes finished = HandshakeMessage(HandshakeType::kFinished, schedule_->FinishedMac(client_hs, TranscriptHash()));
  transcript_.insert(transcript_.end(), finished.begin(), finished.end());
  // Unlike the application secrets, this one also covers the client's Finished and must come after
  // the append.
  resumption_master_ = schedule_->ResumptionMasterSecret(TranscriptHash());
  {
    std::lock_guard lock(mu_);
    // tx_ may already hold other queued records, so the start is noted to cut out just the record
    // of the Finished.
    const size_t finished_at = tx_.size();
    QueueRecords(ContentType::kHandshake, finished);
    sent_finished_record_.assign(tx_.begin() + static_cast<ptrdiff_t>(finished_at), tx_.end());
    state_.version = kTls13;
    state_.did_resume = resumed;
    state_.cipher_suite = std::string(suite_->name);
    state_.server_name = config_->server_name;
    state_.ech_accepted = ech_accepted;
    if (resumed) {
      // A resumed handshake carries no Certificate, so the peer's chain comes from the stored
      // session.
      state_.peer_certificates = psk.session->peer_certificates;
    }
  }
  // The server may send under its application keys right after its Finished, so reading switches
  // at once. Writing has to wait until the client's Finished is out under the handshake keys.
  SetReadSecret(server_ap);
  if (!co_await write_mu_.Lock()) co_return Error::Canceled();
  // With `false` the lock stays held over the key change, so no other writer holding write_mu_ can
  // come in between. The unlock follows even when the drain failed, and the error is returned
  // after it.
  Error err = co_await DrainTx(false);
  SetWriteSecret(client_ap);
  write_mu_.Unlock();
  co_return err;
}

}  // namespace ferrox::component::tls::engine
