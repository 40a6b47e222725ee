// The server side of the TLS 1.3 handshake.
#include <openssl/x509.h>

#include <algorithm>

#include "component/ca/x509.hpp"
#include "component/tls/engine/ech.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/engine/wire.hpp"
#include "component/tls/peer_check.hpp"

namespace ferrox::component::tls::engine {

namespace server_detail {

constexpr uint16_t kServerTls13 = 0x0304;

bool Offers(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// The suites and groups this server runs, in its order of preference.
std::vector<uint16_t> ServerSuites(const Config& c) {
  std::vector<uint16_t> out;
  for (const auto& name : c.cipher_suites) {
    if (const CipherSuite* s = FindSuite(name)) out.push_back(s->id);
  }
  if (out.empty()) out = {kAes128GcmSha256, kAes256GcmSha384, kChaCha20Poly1305Sha256};
  return out;
}

std::vector<uint16_t> ServerGroups(const Config& c) {
  std::vector<uint16_t> out;
  for (uint16_t g : c.curve_preferences) {
    if (GroupSupported(g)) out.push_back(g);
  }
  if (out.empty()) out = {kGroupX25519MlKem768, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  return out;
}

// Tickets are sealed under a key of this process: a restart ends resumption, which is all a
// ticket promises.
constexpr auto kTicketLifetime = std::chrono::hours(24 * 7);

struct TicketContent {
  uint16_t suite = 0;
  Bytes psk;
  int64_t issued = 0;  // seconds since the epoch
};

const std::array<uint8_t, 32>& TicketKey() {
  static const std::array<uint8_t, 32> key = [] {
    std::array<uint8_t, 32> k;
    RandomBytes(k);
    return k;
  }();
  return key;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// nonce (12) | sealed(suite (2) | issued (8) | psk) | tag (16)
Bytes SealTicket(const TicketContent& t) {
  Bytes out(kAeadNonceSize);
  RandomBytes(out);
  WireWriter w(out);
  w.U16(t.suite);
  for (int i = 7; i >= 0; --i) w.U8(static_cast<uint8_t>(static_cast<uint64_t>(t.issued) >> (8 * i)));
  w.Put(t.psk);
  out.resize(out.size() + kAeadTagSize);
  Aead aead(AeadId::kAes256Gcm, TicketKey(), true);
  std::span<uint8_t> text(out.data() + kAeadNonceSize, out.size() - kAeadNonceSize - kAeadTagSize);
  aead.Seal(ByteView(out).first(kAeadNonceSize), {}, text, std::span(out).last(kAeadTagSize));
  return out;
}

std::optional<TicketContent> OpenTicket(ByteView ticket) {
  if (ticket.size() < kAeadNonceSize + 10 + kAeadTagSize) return std::nullopt;
  Bytes text(ticket.begin() + kAeadNonceSize, ticket.end() - kAeadTagSize);
  Aead aead(AeadId::kAes256Gcm, TicketKey(), false);
  if (!aead.Open(ticket.first(kAeadNonceSize), {}, text, ticket.last(kAeadTagSize))) return std::nullopt;
  WireReader r(text);
  TicketContent t;
  t.suite = r.U16();
  uint64_t issued = 0;
  for (int i = 0; i < 8; ++i) issued = issued << 8 | r.U8();
  t.issued = static_cast<int64_t>(issued);
  ByteView psk = r.Take(r.Remaining());
  t.psk.assign(psk.begin(), psk.end());
  return t;
}

}  // namespace server_detail

using namespace server_detail;

Task<Error> EngineStream::RunServerHandshake() {
  const Config& c = *config_;
  record_version_ = 0x0303;
  auto m = co_await ReadHandshakeMessage();
  if (auto* f = std::get_if<Failure>(&m)) co_return co_await Fail(std::move(*f));
  auto msg = std::get<HandshakeBuffer::Message>(m);
  if (msg.type != HandshakeType::kClientHello) co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "expected a ClientHello"});
  Bytes ch_bytes(msg.whole.begin(), msg.whole.end());
  auto parsed = ParseClientHello(std::span(ch_bytes).subspan(4));
  if (!parsed) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed ClientHello"});
  ClientHelloInfo ch = std::move(*parsed);

  // ECH: a hello sealed to one of our keys replaces the outer one; an offer we cannot open leaves
  // the outer hello in charge, and the client learns our current configurations instead.
  std::optional<ech::Acceptance> ech_accepted;
  Bytes ech_retry;
  const auto ech_keys = c.encrypted_client_hello_keys ? c.encrypted_client_hello_keys() : nullptr;
  if (ech_keys) {
    auto opened = ech::OpenInnerHello(*ech_keys, ech_accepted, ch_bytes, ch);
    if (auto* f = std::get_if<Fault>(&opened)) co_return co_await Fail(std::move(*f));
    if (auto* inner = std::get_if<Bytes>(&opened)) {
      auto inner_hello = ParseClientHello(std::span(*inner).subspan(4));
      if (!inner_hello) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "malformed inner ClientHello"});
      // The parsed views point into the inner bytes, whose buffer moves along.
      ch_bytes = std::move(*inner);
      ch = std::move(*inner_hello);
    } else if (ch.Find(ext::kEncryptedClientHello)) {
      ech_retry = ech::RetryConfigs(*ech_keys);
    }
  }
  if (!Offers(ch.versions, kServerTls13)) co_return co_await Fail(Fault{AlertCode::kProtocolVersion, "the client does not offer TLS 1.3"});

  const CipherSuite* suite = nullptr;
  for (uint16_t id : ServerSuites(c)) {
    if (Offers(ch.cipher_suites, id)) {
      suite = FindSuite(id);
      break;
    }
  }
  if (!suite) co_return co_await Fail(Fault{AlertCode::kHandshakeFailure, "no cipher suite in common"});
  suite_ = suite;

  // The first of our groups the client sent a share for; otherwise ask for one it supports.
  auto pick_share = [&](const ClientHelloInfo& hello) -> const HelloInput::Share* {
    for (uint16_t g : ServerGroups(c)) {
      for (const auto& s : hello.key_shares) {
        if (s.group == g) return &s;
      }
    }
    return nullptr;
  };
  const HelloInput::Share* client_share = pick_share(ch);
  transcript_ = ch_bytes;
  if (!client_share) {
    uint16_t group = 0;
    for (uint16_t g : ServerGroups(c)) {
      if (Offers(ch.groups, g)) {
        group = g;
        break;
      }
    }
    if (!group) co_return co_await Fail(Fault{AlertCode::kHandshakeFailure, "no key-exchange group in common"});
    Bytes hrr = BuildServerHello({.random = HelloRetryRandom(), .session_id = ch.session_id, .cipher_suite = suite->id,
                                  .key_share_group = group, .ech_confirmation = ech_accepted.has_value()});
    transcript_ = HandshakeMessage(HandshakeType::kMessageHash, Digest(suite->hash, transcript_));
    if (ech_accepted) {
      // Telling the client that its inner hello is the one being retried.
      Bytes confirm = transcript_;
      confirm.insert(confirm.end(), hrr.begin(), hrr.end());
      Bytes mark = ech::AcceptConfirmation(suite->hash, ch.random, Digest(suite->hash, confirm), ech::kRetryAcceptLabel);
      std::copy(mark.begin(), mark.end(), hrr.begin() + static_cast<ptrdiff_t>(EchConfirmationOffset(hrr)));
    }
    transcript_.insert(transcript_.end(), hrr.begin(), hrr.end());
    {
      std::lock_guard lock(mu_);
      QueueRecords(ContentType::kHandshake, hrr);
      QueueRecords(ContentType::kChangeCipherSpec, std::array<uint8_t, 1>{1});
    }
    sent_ccs_ = true;
    if (!co_await write_mu_.Lock()) co_return Error::Canceled();
    if (Error e = co_await DrainTx(true)) co_return e;
    auto m2 = co_await ReadHandshakeMessage();
    if (auto* f = std::get_if<Failure>(&m2)) co_return co_await Fail(std::move(*f));
    msg = std::get<HandshakeBuffer::Message>(m2);
    if (msg.type != HandshakeType::kClientHello) co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "expected a second ClientHello"});
    ch_bytes.assign(msg.whole.begin(), msg.whole.end());
    auto second = ParseClientHello(std::span(ch_bytes).subspan(4));
    if (!second) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed ClientHello"});
    ch = std::move(*second);
    if (ech_accepted) {
      auto opened = ech::OpenInnerHello(*ech_keys, ech_accepted, ch_bytes, ch);
      if (auto* f = std::get_if<Fault>(&opened)) co_return co_await Fail(std::move(*f));
      Bytes& inner = std::get<Bytes>(opened);
      auto inner_hello = ParseClientHello(std::span(inner).subspan(4));
      if (!inner_hello) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "malformed inner ClientHello"});
      ch_bytes = std::move(inner);
      ch = std::move(*inner_hello);
    }
    client_share = pick_share(ch);
    if (!client_share || client_share->group != group || !Offers(ch.cipher_suites, suite->id)) {
      co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "the second ClientHello does not answer the retry request"});
    }
    transcript_.insert(transcript_.end(), ch_bytes.begin(), ch_bytes.end());
  }

  // A ticket of ours for the chosen suite's hash, with a binder that proves the client holds it.
  std::optional<TicketContent> resumed;
  uint16_t psk_index = 0;
  if (std::find(ch.psk_modes.begin(), ch.psk_modes.end(), 1) != ch.psk_modes.end()) {
    const Bytes prefix(transcript_.begin(), transcript_.end() - static_cast<ptrdiff_t>(ch_bytes.size()));
    for (size_t i = 0; i < ch.psk_identities.size() && !resumed; ++i) {
      auto t = OpenTicket(ch.psk_identities[i].identity);
      const CipherSuite* ts = t ? FindSuite(t->suite) : nullptr;
      if (!ts || ts->hash != suite->hash || NowSeconds() - t->issued > std::chrono::seconds(kTicketLifetime).count()) continue;
      KeySchedule ks(*suite, t->psk);
      Bytes partial = prefix;
      partial.insert(partial.end(), ch_bytes.begin(), ch_bytes.begin() + static_cast<ptrdiff_t>(4 + ch.binders_offset));
      if (!EqualBytes(ks.FinishedMac(ks.ResumptionBinderKey(), ks.Hash(partial)), ch.psk_binders[i])) {
        co_return co_await Fail(Fault{AlertCode::kDecryptError, "the client's PSK binder does not verify"});
      }
      resumed = std::move(t);
      psk_index = static_cast<uint16_t>(i);
    }
  }

  std::string alpn;
  if (!ch.alpn.empty() && !c.next_protos.empty()) {
    for (const auto& p : c.next_protos) {
      if (std::find(ch.alpn.begin(), ch.alpn.end(), p) != ch.alpn.end()) {
        alpn = p;
        break;
      }
    }
    if (alpn.empty()) co_return co_await Fail(Fault{AlertCode::kNoApplicationProtocol, "no application protocol in common"});
  }
  if (quic_) {
    if (alpn.empty()) co_return co_await Fail(Fault{AlertCode::kNoApplicationProtocol, "no application protocol in common"});
    const auto* params = ch.Find(ext::kQuicTransportParameters);
    if (auto f = TakeQuicParams(params ? std::optional<Bytes>(Bytes(params->data.begin(), params->data.end())) : std::nullopt)) {
      co_return co_await Fail(std::move(*f));
    }
  }
  ca::KeyPairPtr pair;
  uint16_t scheme = 0;
  if (!resumed) {
    pair = c.get_certificate ? c.get_certificate(ch.server_name) : nullptr;
    if (!pair && !c.certificates.empty()) pair = c.certificates.front();
    if (!pair || pair->chain.empty() || !pair->key) co_return co_await Fail(Fault{AlertCode::kInternalError, "no certificate to present"});
    scheme = forced_scheme_ ? forced_scheme_ : PickScheme(pair->key.get(), ch.signature_algorithms);
    if (!scheme) co_return co_await Fail(Fault{AlertCode::kHandshakeFailure, "no signature scheme in common with the client"});
  }

  auto answer = KeyShare::Respond(client_share->group, client_share->key);
  if (!answer) co_return co_await Fail(Fault{AlertCode::kIllegalParameter, "invalid key share from the client"});
  std::array<uint8_t, 32> random;
  RandomBytes(random);
  if (ech_accepted) std::fill_n(random.end() - ech::kConfirmationSize, ech::kConfirmationSize, 0);
  Bytes sh = BuildServerHello({.random = random, .session_id = ch.session_id, .cipher_suite = suite->id,
                               .key_share_group = client_share->group, .key_share = answer->share,
                               .psk_identity = resumed ? std::optional<uint16_t>(psk_index) : std::nullopt});
  if (ech_accepted) {
    Bytes confirm = transcript_;
    confirm.insert(confirm.end(), sh.begin(), sh.end());
    Bytes mark = ech::AcceptConfirmation(suite->hash, ch.random, Digest(suite->hash, confirm));
    std::copy(mark.begin(), mark.end(), sh.begin() + static_cast<ptrdiff_t>(ech::kConfirmationOffset));
  }
  transcript_.insert(transcript_.end(), sh.begin(), sh.end());
  schedule_.emplace(*suite, resumed ? ByteView(resumed->psk) : ByteView{});
  schedule_->SetSharedSecret(answer->secret);
  const Bytes hs_hash = TranscriptHash();
  const Bytes client_hs = schedule_->ClientHandshakeSecret(hs_hash);
  const Bytes server_hs = schedule_->ServerHandshakeSecret(hs_hash);
  {
    std::lock_guard lock(mu_);
    QueueRecords(ContentType::kHandshake, sh);
    if (!sent_ccs_) QueueRecords(ContentType::kChangeCipherSpec, std::array<uint8_t, 1>{1});
  }
  SetWriteSecret(server_hs);
  SetReadSecret(client_hs);

  const bool ask_cert = !resumed && c.client_auth != ClientAuthType::kNoClientCert;
  Bytes flight = BuildEncryptedExtensions(alpn, ech_retry, quic_ ? std::optional<Bytes>(quic_->transport_params()) : std::nullopt);
  if (ask_cert) {
    Bytes req = BuildCertificateRequest(Tls13SignatureSchemes());
    flight.insert(flight.end(), req.begin(), req.end());
  }
  if (!resumed) {
    std::vector<Bytes> chain;
    for (const auto& cert : pair->chain) chain.push_back(ca::ToDer(cert.get()));
    Bytes cert = BuildCertificate({}, chain);
    flight.insert(flight.end(), cert.begin(), cert.end());
    transcript_.insert(transcript_.end(), flight.begin(), flight.end());
    auto sig = Sign(scheme, pair->key.get(), SignedContent(true, TranscriptHash()));
    if (!sig) co_return co_await Fail(Fault{AlertCode::kInternalError, sig.error().Message().substr(5)});
    Bytes cv = BuildCertificateVerify(scheme, *sig);
    transcript_.insert(transcript_.end(), cv.begin(), cv.end());
    flight.insert(flight.end(), cv.begin(), cv.end());
  } else {
    transcript_.insert(transcript_.end(), flight.begin(), flight.end());
  }
  Bytes fin = HandshakeMessage(HandshakeType::kFinished, schedule_->FinishedMac(server_hs, TranscriptHash()));
  transcript_.insert(transcript_.end(), fin.begin(), fin.end());
  flight.insert(flight.end(), fin.begin(), fin.end());
  {
    std::lock_guard lock(mu_);
    QueueRecords(ContentType::kHandshake, flight);
  }
  schedule_->ToMaster();
  const Bytes server_finished_hash = TranscriptHash();
  const Bytes client_ap = schedule_->ClientAppSecret(server_finished_hash);
  const Bytes server_ap = schedule_->ServerAppSecret(server_finished_hash);
  exporter_master_ = schedule_->ExporterMasterSecret(server_finished_hash);
  if (!co_await write_mu_.Lock()) co_return Error::Canceled();
  Error werr = co_await DrainTx(false);
  SetWriteSecret(server_ap);
  write_mu_.Unlock();
  if (werr) co_return werr;

  // The client's flight: its certificate when asked for, then Finished.
  std::vector<Bytes> client_chain;
  enum class Step { kCertificate, kCertificateVerify, kFinished } step = ask_cert ? Step::kCertificate : Step::kFinished;
  while (true) {
    auto cm = co_await ReadHandshakeMessage();
    if (auto* f = std::get_if<Failure>(&cm)) co_return co_await Fail(std::move(*f));
    auto& in = std::get<HandshakeBuffer::Message>(cm);
    const Bytes before = TranscriptHash();
    transcript_.insert(transcript_.end(), in.whole.begin(), in.whole.end());
    if (step == Step::kCertificate && in.type == HandshakeType::kCertificate) {
      auto got = ParseCertificate(in.body, {});
      if (!got) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed Certificate"});
      client_chain = std::move(*got);
      const bool required = c.client_auth == ClientAuthType::kRequireAnyClientCert ||
                            c.client_auth == ClientAuthType::kRequireAndVerifyClientCert;
      if (client_chain.empty()) {
        if (required) co_return co_await Fail(Fault{AlertCode::kCertificateRequired, "the client sent no certificate"});
        step = Step::kFinished;
        continue;
      }
      std::vector<ca::DerBytes> der(client_chain.begin(), client_chain.end());
      if (Error e = CheckPeerChain(c, false, der)) co_return co_await Fail(Fault{AlertCode::kBadCertificate, e.Message().substr(5)});
      std::lock_guard lock(mu_);
      state_.peer_certificates = std::move(der);
      step = Step::kCertificateVerify;
    } else if (step == Step::kCertificateVerify && in.type == HandshakeType::kCertificateVerify) {
      auto cvi = ParseCertificateVerify(in.body);
      if (!cvi) co_return co_await Fail(Fault{AlertCode::kDecodeError, "malformed CertificateVerify"});
      if (auto f = VerifyPeerSignature(client_chain, *cvi, before)) co_return co_await Fail(std::move(*f));
      step = Step::kFinished;
    } else if (step == Step::kFinished && in.type == HandshakeType::kFinished) {
      if (!EqualBytes(schedule_->FinishedMac(client_hs, before), in.body)) {
        co_return co_await Fail(Fault{AlertCode::kDecryptError, "the client's Finished does not verify"});
      }
      break;
    } else {
      co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "unexpected handshake message"});
    }
  }
  if (!hs_buf_.Empty()) co_return co_await Fail(Fault{AlertCode::kUnexpectedMessage, "handshake data after the client's Finished"});
  SetReadSecret(client_ap);
  // Over QUIC no tickets: a resumed QUIC connection would have to remember transport parameters.
  if (!c.session_tickets_disabled && !quic_) {
    NewSessionTicketInfo t;
    t.lifetime = static_cast<uint32_t>(std::chrono::seconds(kTicketLifetime).count());
    RandomBytes({reinterpret_cast<uint8_t*>(&t.age_add), sizeof t.age_add});
    t.nonce.resize(8);
    RandomBytes(t.nonce);
    const Bytes rms = schedule_->ResumptionMasterSecret(TranscriptHash());
    t.ticket = SealTicket({suite->id, schedule_->TicketPsk(rms, t.nonce), NowSeconds()});
    {
      std::lock_guard lock(mu_);
      QueueRecords(ContentType::kHandshake, BuildNewSessionTicket(t));
    }
    if (!co_await write_mu_.Lock()) co_return Error::Canceled();
    if (Error e = co_await DrainTx(true)) co_return e;
  }
  std::lock_guard lock(mu_);
  state_.did_resume = resumed.has_value();
  state_.version = kServerTls13;
  state_.cipher_suite = std::string(suite->name);
  state_.negotiated_protocol = alpn;
  state_.server_name = ch.server_name;
  state_.key_exchange_group = client_share->group;
  state_.ech_accepted = ech_accepted.has_value();
  co_return Error{};
}

}  // namespace ferrox::component::tls::engine
