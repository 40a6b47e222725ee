/*
 * Builds a TLS 1.2 client by hand, from the PRF and record protection up to the whole handshake.
 * Handshake sends the hello, reads the server's clear flight, agrees on a key, derives both
 * directions' keys and swaps Finished messages. One running transcript of handshake messages feeds
 * the master secret, the client's signature and both Finished values, so each message must be
 * appended at its exact place. Two Direction objects, each with its own sequence number, outlive
 * the handshake and serve OpenGenuine and CloseNotify.
 */
#include "transport/restls/tls12.hpp"

#include <openssl/x509.h>

#include <algorithm>

#include "common/net/read_full.hpp"
#include "component/ca/x509.hpp"
#include "component/tls/engine/messages.hpp"
#include "component/tls/engine/record.hpp"
#include "component/tls/engine/wire.hpp"
#include "component/tls/peer_check.hpp"

namespace ferrox::transport::restls {

namespace net = common::net;
namespace tls = component::tls;
namespace engine = component::tls::engine;
using engine::ByteView;
using engine::Bytes;

namespace tls12_detail {

// Offset 39 in the hello message: handshake header (4), version (2), random (32) and the session
// id's length byte (1). It holds for the bare message, before a record header is put in front.
constexpr size_t kHelloSessionIdAt = 4 + 2 + 32 + 1;
// These are record content types, while the next group holds handshake message types. The value 22
// occurs in both and means different things, so compare each only with a byte of its own kind.
constexpr uint8_t kHandshake = 22, kCcs = 20, kAlert = 21;
constexpr uint8_t kServerKeyExchange = 12, kCertificateRequest = 13, kServerHelloDone = 14, kClientKeyExchange = 16,
                  kCertificateStatus = 22;

struct Suite {
  uint16_t id;
  engine::AeadId aead;
  size_t key_size;
  engine::HashId hash;
};
// The ids that share a row's parameters differ in the certificate's key type, which the key
// schedule does not depend on. A new row must be AES-GCM or ChaCha20-Poly1305, because Direction
// treats everything that is not ChaCha20 as GCM.
constexpr Suite kSuites[] = {
    {0xc02b, engine::AeadId::kAes128Gcm, 16, engine::HashId::kSha256},
    {0xc02f, engine::AeadId::kAes128Gcm, 16, engine::HashId::kSha256},
    {0xc02c, engine::AeadId::kAes256Gcm, 32, engine::HashId::kSha384},
    {0xc030, engine::AeadId::kAes256Gcm, 32, engine::HashId::kSha384},
    {0xcca8, engine::AeadId::kChaCha20Poly1305, 32, engine::HashId::kSha256},
    {0xcca9, engine::AeadId::kChaCha20Poly1305, 32, engine::HashId::kSha256},
};

// The result points into the static table, so it stays valid for the whole run. Null means the
// suite is not one of the listed ones, and Handshake then stops.
const Suite* FindTls12Suite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The PRF of TLS 1.2: P_hash over the label and seed.
Bytes Prf(engine::HashId hash, ByteView secret, std::string_view label, ByteView seed, size_t length) {
  // label_seed serves both as A(0) and as the tail of each block's input. Each round computes A(i)
  // = HMAC(A(i-1)) and then the block HMAC(A(i) + label_seed).
  const Bytes label_seed = Concat({engine::View(label), seed});
  Bytes out, a = label_seed;
  while (out.size() < length) {
    a = engine::Hmac(hash, secret, a);
    const Bytes block = engine::Hmac(hash, secret, Concat({a, label_seed}));
    out.insert(out.end(), block.begin(), block.end());
  }
  // Whole hash blocks are appended, so the last one usually overshoots. A 48-byte master secret
  // under SHA-256 takes two 32-byte blocks, 64 bytes, and is cut to 48.
  out.resize(length);
  return out;
}

ByteView U8s(std::span<const std::byte> s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
// A view of the same bytes, not a copy, so the source must outlive it.
std::span<const std::byte> Bs(ByteView s) { return std::as_bytes(s); }

// Type, two version bytes and a big-endian length of what follows the header. A length of 40 is
// written as 0, 40.
Bytes RecordHeader(uint8_t type, uint16_t version, size_t length) {
  return {type, uint8_t(version >> 8), uint8_t(version), uint8_t(length >> 8), uint8_t(length)};
}

// The schemes a TLS 1.2 CertificateRequest lets the client sign with; none when it is malformed.
std::optional<std::vector<uint16_t>> ParseCertificateRequest(ByteView body) {
  engine::WireReader r(body);
  if (r.Prefixed(1).empty()) return std::nullopt;  // certificate types
  std::vector<uint16_t> schemes = r.U16List(2);
  // The authorities do not influence the choice of certificate, but they must be consumed for Done
  // to find the end of the body.
  r.Prefixed(2);  // acceptable authorities
  if (!r.Done()) return std::nullopt;
  return schemes;
}

// The client's answer to a CertificateRequest: its certificate when the configuration has one
// whose key signs with a requested scheme, else an empty list (what a browser without a
// certificate for the site sends), in the TLS 1.2 form (no context, no extensions).
struct ClientCertificate {
  Bytes message;
  component::ca::KeyPairPtr pair;
  uint16_t scheme = 0;  // 0: no CertificateVerify follows
};
ClientCertificate MakeClientCertificate(const tls::Config& c, const std::vector<uint16_t>& schemes) {
  ClientCertificate out;
  // A callback in the configuration wins over the certificate list, even when it returns null.
  // Without a callback the first configured certificate is the one candidate.
  out.pair = c.get_client_certificate ? c.get_client_certificate()
             : c.certificates.empty() ? nullptr
                                      : c.certificates.front();
  // Scheme 0 covers no pair, a pair without a key, and no common scheme. It leaves the list below
  // empty and also makes Handshake skip CertificateVerify, so the two messages cannot disagree.
  out.scheme = out.pair && out.pair->key ? engine::PickTls12Scheme(out.pair->key.get(), schemes) : 0;
  Bytes body;
  engine::WireWriter w(body);
  const size_t list = w.Open(3);
  if (out.scheme) {
    for (const auto& cert : out.pair->chain) w.Prefixed(3, component::ca::ToDer(cert));
  }
  w.Close(list, 3);
  out.message = engine::HandshakeMessage(engine::HandshakeType::kCertificate, body);
  return out;
}

}  // namespace tls12_detail

using namespace tls12_detail;

// The protection of one direction: AES-GCM with its 4-byte salt and an explicit nonce per record,
// or ChaCha20-Poly1305 with its 12-byte IV XORed with the sequence number.
struct Tls12Session::Direction {
  // `seal` fixes whether this object encrypts or decrypts. The IV must be 4 bytes for GCM and 12
  // for ChaCha20, which is how Handshake cuts the key block.
  Direction(const Suite& s, ByteView key, ByteView iv, bool seal)
      : aead(s.aead, key, seal), iv(iv.begin(), iv.end()), gcm(s.aead != engine::AeadId::kChaCha20Poly1305) {}

  std::array<uint8_t, engine::kAeadNonceSize> Nonce(ByteView explicit_nonce) const {
    std::array<uint8_t, engine::kAeadNonceSize> n{};
    if (gcm) {
      // 4 bytes of salt and 8 explicit bytes fill the 12-byte nonce. The explicit part comes from
      // the record, so when opening it need not equal seq.
      std::copy(iv.begin(), iv.end(), n.begin());
      std::copy(explicit_nonce.begin(), explicit_nonce.end(), n.begin() + 4);
      return n;
    }
    std::copy(iv.begin(), iv.end(), n.begin());
    // The sequence number is XORed big-endian into the last 8 of the 12 bytes. At seq 1 only n[11]
    // changes. `explicit_nonce` plays no part in this branch.
    for (int i = 0; i < 8; ++i) n[4 + i] ^= uint8_t(seq >> (56 - 8 * i));
    return n;
  }
  // The additional data authenticates the sequence number, type, version 3.3 and the plaintext
  // length, not the length on the wire. For a 16-byte Finished under GCM the record header says 8
  // + 16 + 16 = 40, while a[11] and a[12] say 16.
  std::array<uint8_t, 13> Aad(uint8_t type, size_t length) const {
    std::array<uint8_t, 13> a{};
    for (int i = 0; i < 8; ++i) a[i] = uint8_t(seq >> (56 - 8 * i));
    a[8] = type;
    a[9] = 3;
    a[10] = 3;
    a[11] = uint8_t(length >> 8);
    a[12] = uint8_t(length);
    return a;
  }

  // A whole record; the explicit nonce of AES-GCM is the sequence number.
  Bytes Seal(uint8_t type, ByteView text) {
    const size_t explicit_len = gcm ? 8 : 0;
    Bytes out = RecordHeader(type, 0x0303, explicit_len + text.size() + engine::kAeadTagSize);
    std::array<uint8_t, 8> en{};
    for (int i = 0; i < 8; ++i) en[i] = uint8_t(seq >> (56 - 8 * i));
    if (gcm) out.insert(out.end(), en.begin(), en.end());
    const size_t at = out.size();
    out.insert(out.end(), text.begin(), text.end());
    // Room for the tag is made before any span into `out` is taken, since a resize may move the
    // buffer. The text is then encrypted in place and the tag written right behind it.
    out.resize(out.size() + engine::kAeadTagSize);
    const auto nonce = Nonce(en);
    const auto aad = Aad(type, text.size());
    aead.Seal(nonce, aad, std::span(out).subspan(at, text.size()),
              std::span(out).subspan(at + text.size(), engine::kAeadTagSize));
    // Advanced last, because the explicit nonce, Nonce and Aad must all see the same value.
    // Sealing two records under one number would reuse a nonce.
    ++seq;
    return out;
  }

  // Opens `record` in place at the current sequence number, which moves on only on success.
  std::optional<ByteView> Open(std::span<uint8_t> record) {
    const size_t explicit_len = gcm ? 8 : 0;
    // The smallest record is 5 + 8 + 16 = 29 bytes for GCM and 21 for ChaCha20. Without this check
    // the subtraction below would wrap around on a shorter one. An empty plaintext passes.
    if (record.size() < kTlsHeaderSize + explicit_len + engine::kAeadTagSize) return std::nullopt;
    const size_t text_len = record.size() - kTlsHeaderSize - explicit_len - engine::kAeadTagSize;
    const auto nonce = Nonce(record.subspan(kTlsHeaderSize, explicit_len));
    const auto aad = Aad(record[0], text_len);
    auto text = record.subspan(kTlsHeaderSize + explicit_len, text_len);
    // Returning before the increment lets Handshake try a second form of the same record at the
    // same sequence number.
    if (!aead.Open(nonce, aad, text, record.subspan(kTlsHeaderSize + explicit_len + text_len))) return std::nullopt;
    ++seq;
    // The plaintext is a view into the caller's record and lives no longer than that buffer.
    return ByteView(text);
  }

  engine::Aead aead;
  Bytes iv;
  bool gcm;
  // Starts at zero with the keys, so the Finished message of each side is record 0 of its
  // direction.
  uint64_t seq = 0;
};

std::array<std::byte, 32> Tls12HelloAuth(const Secret& secret, std::span<const std::byte> x25519,
                                         std::span<const std::byte> p256, std::span<const std::byte> p384,
                                         std::span<const std::byte> ticket) {
  std::array<std::byte, 32> sid{};
  auto out = std::span(sid);
  if (ticket.empty()) {
    // Each key gets its own MAC, cut to 11, 11 and 10 bytes, which fill the 32-byte session id
    // exactly. Handshake passes no ticket and so gets this layout.
    Mac(secret, {x25519}, out.subspan(0, 11));
    Mac(secret, {p256}, out.subspan(11, 11));
    Mac(secret, {p384}, out.subspan(22, 10));
  } else {
    Mac(secret, {x25519}, out.subspan(0, 8));
    Mac(secret, {p256}, out.subspan(8, 8));
    Mac(secret, {p384}, out.subspan(16, 8));
    Mac(secret, {ticket}, out.subspan(24, 8));
  }
  return sid;
}

namespace {

// Whole records of the handshake, one at a time, with a bound on their size.
Task<Result<Bytes>> ReadHandshakeRecord(net::Conn& conn) {
  Bytes r(kTlsHeaderSize);
  // An end of stream before the header is handed on as it is. Once a header has been read, an end
  // of stream in the body becomes an unexpected EOF, because the record was cut short.
  if (auto got = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(r))); got.err) co_return got.err;
  const size_t len = size_t(r[3]) << 8 | r[4];
  if (len > engine::kMaxCiphertext) co_return Error::New("restls: record too long from the handshake server");
  r.resize(kTlsHeaderSize + len);
  if (auto got = co_await net::ReadFull(conn, std::as_writable_bytes(std::span(r).subspan(kTlsHeaderSize))); got.err) {
    co_return got.err.IsEOF() ? Error::UnexpectedEOF() : got.err;
  }
  co_return r;
}

// Byte 0 is the alert level, which is not reported, and byte 1 is the code that AlertError turns
// into text.
Error AlertError(ByteView content) {
  if (content.size() < 2) return Error::New("restls: malformed alert from the handshake server");
  return Error::Format("restls: alert from the handshake server: {}",
                       engine::AlertText(static_cast<engine::AlertCode>(content[1])));
}

}  // namespace

Tls12Session::Tls12Session() = default;
Tls12Session::~Tls12Session() = default;

Task<Result<std::unique_ptr<Tls12Session>>> Tls12Session::Handshake(net::ConnPtr conn, const Secret& secret,
                                                                     tls::ConfigPtr config, engine::Recipe recipe) {
  // The three keys the proof covers, one of which the key exchange will use.
  auto x25519 = engine::KeyShare::Generate(engine::kGroupX25519);
  // All three pairs exist before the hello because their public keys go into its session id, while
  // the server picks its curve only afterwards.
  auto p256 = engine::KeyShare::Generate(engine::kGroupSecp256r1);
  auto p384 = engine::KeyShare::Generate(engine::kGroupSecp384r1);
  if (!x25519 || !p256 || !p384) co_return Error::New("restls: cannot make the key-exchange keys");

  engine::HelloInput input;
  input.server_name = config->server_name;
  input.alpn = config->next_protos;
  engine::RandomBytes(input.random);
  // A placeholder that reserves the 32 bytes. The real value is written over it once the hello is
  // built.
  input.session_id.resize(32);
  for (uint16_t g : recipe.key_share_groups) {
    if (g == engine::kGroupX25519) {
      // The X25519 share is the same key that the proof covers. Other supported groups get a
      // throwaway pair whose private half is dropped, which is enough because a TLS 1.3 answer is
      // refused below.
      input.key_shares.push_back({g, x25519->Public()});
    } else if (engine::GroupSupported(g)) {
      auto share = engine::KeyShare::Generate(g);
      if (!share) co_return share.error();
      input.key_shares.push_back({g, share->Public()});
    }
  }
  engine::DrawPerConnection(recipe, input);
  Bytes hello = engine::BuildClientHello(recipe, input).message;
  // Parsing the finished hello confirms that its session id is 32 bytes long before the copy below
  // writes at a fixed offset. The subspan skips the 4-byte handshake header.
  auto parsed_hello = engine::ParseClientHello(ByteView(hello).subspan(4));
  if (!parsed_hello || parsed_hello->session_id.size() != 32) co_return Error::New("restls: the hello has no 32-byte session id");
  const auto sid = Tls12HelloAuth(secret, Bs(x25519->Public()), Bs(p256->Public()), Bs(p384->Public()));
  std::copy(sid.begin(), sid.end(), reinterpret_cast<std::byte*>(hello.data() + kHelloSessionIdAt));

  // Starts after the session id is patched in, so it matches the bytes the server hashes. Messages
  // go in with their 4-byte handshake headers but without record headers.
  Bytes transcript = hello;
  {
    Bytes out = RecordHeader(kHandshake, 0x0301, hello.size());
    out.insert(out.end(), hello.begin(), hello.end());
    if (Error e = (co_await conn->Write(std::as_bytes(std::span(out)))).err) co_return e;
  }

  // The server's first flight, in the clear.
  engine::HandshakeBuffer hs;
  // Null also means that no ServerHello has arrived yet. The checks below use it to insist on one
  // first and to refuse a second.
  const Suite* suite = nullptr;
  bool ems = false;
  Bytes server_random, server_key;
  uint16_t group = 0;
  std::vector<component::ca::DerBytes> chain;
  std::optional<std::vector<uint16_t>> cert_request;  // the schemes, when a certificate is asked for
  for (bool done = false; !done;) {
    auto record = co_await ReadHandshakeRecord(*conn);
    if (!record) co_return record.error();
    const ByteView content = ByteView(*record).subspan(kTlsHeaderSize);
    if ((*record)[0] == kAlert) co_return AlertError(content);
    if ((*record)[0] != kHandshake) co_return Error::New("restls: unexpected record from the handshake server");
    hs.Append(content);
    // Messages and records need not line up: one record may hold several messages, and one message
    // may span records. This loop drains what is complete and goes back for another record when
    // nothing more is.
    for (;;) {
      auto next = hs.Next();
      if (!next) co_return next.error();
      if (!*next) break;
      const auto& m = **next;
      const uint8_t type = static_cast<uint8_t>(m.type);
      if (suite == nullptr && m.type != engine::HandshakeType::kServerHello) {
        co_return Error::New("restls: the handshake server did not answer with a ServerHello");
      }
      if (m.type == engine::HandshakeType::kServerHello) {
        if (suite) co_return Error::New("restls: a second ServerHello");
        auto sh = engine::ParseServerHello(m.body);
        if (!sh) co_return sh.error();
        if (sh->retry || sh->version == 0x0304) {
          co_return Error::New("restls: the handshake server negotiated TLS 1.3 while the version hint is tls12");
        }
        suite = FindTls12Suite(sh->cipher_suite);
        if (!suite) co_return Error::Format("restls: the handshake server chose suite {:#06x}, which we do not run", sh->cipher_suite);
        server_random.assign(sh->random.begin(), sh->random.end());
        // Whether the server echoed this extension decides below how the master secret is derived.
        ems = std::find(sh->extension_types.begin(), sh->extension_types.end(), engine::ext::kExtendedMasterSecret) !=
              sh->extension_types.end();
      } else if (m.type == engine::HandshakeType::kCertificate) {
        engine::WireReader r(m.body);
        engine::WireReader list(r.Prefixed(3));
        while (list.Ok() && !list.Empty()) {
          ByteView der = list.Prefixed(3);
          chain.emplace_back(der.begin(), der.end());
        }
        if (!list.Done() || !r.Done() || chain.empty()) co_return Error::New("restls: malformed certificate message");
        // The chain is checked before its key is used, and the key exchange branch refuses to run
        // while `chain` is empty.
        if (Error e = tls::CheckPeerChain(*config, true, chain)) co_return e;
        if (config->verify_connection) {
          tls::ConnectionState st;
          st.version = 0x0303;
          st.server_name = config->server_name;
          st.peer_certificates = chain;
          if (Error e = config->verify_connection(st)) co_return e;
        }
      } else if (type == kServerKeyExchange) {
        engine::WireReader r(m.body);
        const uint8_t curve_type = r.U8();
        group = r.U16();
        ByteView key = r.Prefixed(1);
        // Taken before the scheme and signature are read, so it spans exactly the signed fields:
        // curve type (1), group (2), key length (1) and key. For a 32-byte X25519 key that is 36
        // bytes.
        const ByteView params = m.body.first(r.Position());
        const uint16_t scheme = r.U16();
        ByteView signature = r.Prefixed(2);
        if (!r.Done() || curve_type != 3 || chain.empty()) co_return Error::New("restls: malformed server key exchange");
        server_key.assign(key.begin(), key.end());
        // d2i_X509 moves the pointer it is given, hence a local one. X509_get0_pubkey lends the
        // key without passing ownership, so `leaf` must stay alive until the signature is
        // verified.
        const uint8_t* p = chain.front().data();
        std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(chain.front().size())),
                                                         X509_free);
        EVP_PKEY* pub = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
        if (!pub) co_return Error::New("restls: cannot read the handshake server's certificate key");
        // Both randoms are part of the signed content, which ties the server's key to this
        // connection and stops an old signed key from being replayed.
        const Bytes signed_content = Concat({input.random, server_random, params});
        if (Error e = engine::VerifyTls12Signature(scheme, pub, signed_content, signature)) co_return e;
      } else if (type == kCertificateRequest) {
        cert_request = ParseCertificateRequest(m.body);
        if (!cert_request) co_return Error::New("restls: malformed certificate request");
      } else if (type == kCertificateStatus) {
        // A stapled OCSP answer: in the transcript, otherwise unused.
      } else if (type == kServerHelloDone) {
        done = true;
      } else {
        co_return Error::Format("restls: unexpected handshake message {} from the handshake server", int(type));
      }
      // Appended after the message has passed its checks, ServerHelloDone included. A message with
      // no other use, such as the certificate status, still counts, or the two sides' Finished
      // values would differ.
      transcript.insert(transcript.end(), m.whole.begin(), m.whole.end());
      if (done) break;
    }
    if (done && !hs.Empty()) co_return Error::New("restls: handshake data after the server's hello done");
  }
  // A key is stored only after the chain and signature checks, so getting past this line also
  // means that a certificate was accepted.
  if (server_key.empty()) co_return Error::New("restls: the handshake server sent no ECDHE key");

  // Points at one of the local pairs above. A group outside these three leaves it null, even if
  // the hello offered it.
  const engine::KeyShare* mine = group == engine::kGroupX25519     ? &*x25519
                                 : group == engine::kGroupSecp256r1 ? &*p256
                                 : group == engine::kGroupSecp384r1 ? &*p384
                                                                    : nullptr;
  if (!mine) co_return Error::Format("restls: the handshake server chose curve {:#06x}, which the proof cannot cover", group);
  auto premaster = mine->Agree(server_key);
  if (!premaster) co_return premaster.error();

  // The client's flight before its change_cipher_spec, in one record.
  Bytes flight;
  // Keeps the flight and the transcript in step. Calls must follow the wire order: Certificate,
  // ClientKeyExchange, CertificateVerify.
  auto add = [&](const Bytes& message) {
    transcript.insert(transcript.end(), message.begin(), message.end());
    flight.insert(flight.end(), message.begin(), message.end());
  };
  ClientCertificate client_cert;
  if (cert_request) {
    client_cert = MakeClientCertificate(*config, *cert_request);
    add(client_cert.message);
  }
  // One length byte and then the public key, so an X25519 body is 33 bytes.
  Bytes cke_body{uint8_t(mine->Public().size())};
  cke_body.insert(cke_body.end(), mine->Public().begin(), mine->Public().end());
  add(engine::HandshakeMessage(static_cast<engine::HandshakeType>(kClientKeyExchange), cke_body));

  const Bytes randoms = Concat({input.random, server_random});
  // With the extension the seed is the hash of the transcript, which must at this point end with
  // ClientKeyExchange. Adding CertificateVerify earlier would give a different master secret from
  // the server's.
  const Bytes master = ems ? Prf(suite->hash, *premaster, "extended master secret", engine::Digest(suite->hash, transcript), 48)
                           : Prf(suite->hash, *premaster, "master secret", randoms, 48);
  if (client_cert.scheme) {
    // Over every handshake message so far, the key exchange included.
    auto sig = engine::SignTls12(client_cert.scheme, client_cert.pair->key.get(), transcript);
    if (!sig) co_return sig.error();
    add(engine::BuildCertificateVerify(client_cert.scheme, *sig));
  }
  const size_t iv_len = suite->aead == engine::AeadId::kChaCha20Poly1305 ? 12 : 4;
  // The server random comes first here, the reverse of the master secret's seed. The block holds
  // client key, server key, client IV, server IV, with no MAC keys since the suites are AEAD. For
  // AES-128-GCM that is 2 * (16 + 4) = 40 bytes, cut at 0, 16, 32 and 36.
  const Bytes block = Prf(suite->hash, master, "key expansion", Concat({server_random, input.random}),
                          2 * (suite->key_size + iv_len));
  const ByteView kb(block);
  auto session = std::unique_ptr<Tls12Session>(new Tls12Session());
  session->write_ = std::make_unique<Direction>(*suite, kb.subspan(0, suite->key_size),
                                                kb.subspan(2 * suite->key_size, iv_len), true);
  session->read_ = std::make_unique<Direction>(*suite, kb.subspan(suite->key_size, suite->key_size),
                                               kb.subspan(2 * suite->key_size + iv_len, iv_len), false);
  session->gcm_ = session->write_->gcm;
  session->server_random_.assign(reinterpret_cast<const std::byte*>(server_random.data()),
                                 reinterpret_cast<const std::byte*>(server_random.data() + server_random.size()));

  // Hashes everything up to but not including this Finished. It is appended afterwards because the
  // server's Finished covers it.
  const Bytes client_verify = Prf(suite->hash, master, "client finished", engine::Digest(suite->hash, transcript), 12);
  const Bytes finished = engine::HandshakeMessage(engine::HandshakeType::kFinished, client_verify);
  transcript.insert(transcript.end(), finished.begin(), finished.end());
  {
    Bytes out = RecordHeader(kHandshake, 0x0303, flight.size());
    out.insert(out.end(), flight.begin(), flight.end());
    // A complete record: type, version 3.3, length 1 and the single body byte 1. It is not a
    // handshake message and so stays out of the transcript.
    const uint8_t ccs[] = {kCcs, 3, 3, 0, 1, 1};
    out.insert(out.end(), std::begin(ccs), std::end(ccs));
    // Takes sequence number 0 of the write direction, so under GCM its explicit nonce is eight
    // zero bytes.
    const Bytes sealed = session->write_->Seal(kHandshake, finished);
    out.insert(out.end(), sealed.begin(), sealed.end());
    if (Error e = (co_await conn->Write(std::as_bytes(std::span(out)))).err) co_return e;
  }

  // The server's last flight: perhaps a ticket, its change_cipher_spec, and its Finished, which
  // carries the mask.
  engine::HandshakeBuffer tail;
  for (bool changed = false;;) {
    auto record = co_await ReadHandshakeRecord(*conn);
    if (!record) co_return record.error();
    const uint8_t type = (*record)[0];
    if (type == kAlert) co_return AlertError(ByteView(*record).subspan(kTlsHeaderSize));
    if (!changed) {
      if (type == kCcs) {
        // A partly received message here would straddle the switch from clear to encrypted
        // records, so it is refused.
        if (!tail.Empty()) co_return Error::New("restls: change_cipher_spec inside a handshake message");
        changed = true;
        continue;
      }
      if (type != kHandshake) co_return Error::New("restls: unexpected record from the handshake server");
      tail.Append(ByteView(*record).subspan(kTlsHeaderSize));
      for (;;) {
        auto next = tail.Next();
        if (!next) co_return next.error();
        if (!*next) break;
        if ((*next)->type != engine::HandshakeType::kNewSessionTicket) {
          co_return Error::New("restls: unexpected handshake message before the server's change_cipher_spec");
        }
        // The ticket itself is not kept, but its message must be hashed because the server's
        // Finished covers it.
        transcript.insert(transcript.end(), (*next)->whole.begin(), (*next)->whole.end());
      }
      continue;
    }
    if (type != kHandshake) co_return Error::New("restls: unexpected record from the handshake server");
    // Undo the mask on a copy: with a zero explicit nonce of AES-GCM it lies on the ciphertext
    // (the server parrots nonces from here on), otherwise right after the header.
    const auto mask = ServerMask(secret, session->server_random_);
    Bytes masked = *record;
    // The 8 bytes after the 5-byte header are the explicit nonce. If they are all zero the mask
    // starts at byte 13, otherwise at byte 5, where under GCM it covers the nonce and the first 8
    // bytes of ciphertext.
    const bool zero_nonce = session->gcm_ && masked.size() >= 13 &&
                            std::all_of(masked.begin() + 5, masked.begin() + 13, [](uint8_t b) { return b == 0; });
    const size_t at = zero_nonce ? 13 : 5;
    for (size_t i = 0; i < 16 && at + i < masked.size(); ++i) masked[at + i] ^= uint8_t(mask[i]);
    // The unmasked copy is tried first. Success shows that the sender knew the mask, which depends
    // on the password's secret and the server random.
    std::optional<ByteView> text = session->read_->Open(masked);
    if (text) {
      session->authenticated_ = true;
      session->parroting_ = zero_nonce;
    } else {
      // The record as received was not touched by the first try, and the failed open left the
      // sequence number at 0. Success here means a plain TLS server: the handshake goes on with
      // authenticated_ false, which the caller has to check.
      text = session->read_->Open(*record);
      if (!text) co_return Error::New("restls: the server's Finished does not open");
    }
    const Bytes expected = Prf(suite->hash, master, "server finished", engine::Digest(suite->hash, transcript), 12);
    const Bytes want = engine::HandshakeMessage(engine::HandshakeType::kFinished, expected);
    // Compares the whole 16-byte message, its 4-byte header included, so the Finished has to fill
    // this one record exactly. `text` may point into `masked`, so it must be used before that
    // buffer goes out of scope.
    if (!engine::EqualBytes(want, *text)) co_return Error::New("restls: the server's Finished does not verify");
    break;
  }
  co_return session;
}

Result<Tls12Session::Opened> Tls12Session::OpenGenuine(std::span<std::byte> record) {
  auto bytes = std::span(reinterpret_cast<uint8_t*>(record.data()), record.size());
  // Counted before use because the Finished was record 0 and the first record after it is number
  // 1. The caller must pass each of the handshake server's records once and in order, since read_
  // counts along.
  ++genuine_;
  // A parroting server rewrote the explicit nonce; the handshake server's own was its sequence
  // number, which the count of its records gives back.
  if (parroting_ && bytes.size() >= kTlsHeaderSize + 8) {
    // Writes the count big-endian over the explicit nonce. For the third record after the
    // handshake the 8 bytes become 0, 0, 0, 0, 0, 0, 0, 3.
    for (int i = 0; i < 8; ++i) bytes[kTlsHeaderSize + i] = uint8_t(genuine_ >> (56 - 8 * i));
  }
  auto text = read_->Open(bytes);
  if (!text) return Error::New("restls: a record that is neither ours nor the handshake server's");
  // The type is read from the record header, where TLS 1.2 leaves it in the clear. The text points
  // into the caller's `record`.
  return Opened{bytes[0], Bs(*text)};
}

std::vector<std::byte> Tls12Session::CloseNotify() {
  // Level 1 is a warning and code 0 is close_notify.
  const uint8_t alert[] = {1, 0};
  // Uses up the next write sequence number, 1 on the first call after the handshake. The sealed
  // record is 5 + 8 + 2 + 16 = 31 bytes under GCM and 23 under ChaCha20, and sending it is left to
  // the caller.
  const Bytes sealed = write_->Seal(kAlert, alert);
  const auto b = Bs(sealed);
  return {b.begin(), b.end()};
}

}  // namespace ferrox::transport::restls
