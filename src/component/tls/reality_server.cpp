// The REALITY server: every accepted connection is first copied to the real site; only a hello
// that carries a valid token is answered here, by our own TLS 1.3 server with a temporary
// certificate whose signature field is an HMAC under the connection's auth key.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/net/buffered_conn.hpp"
#include "common/net/rate_limited_conn.hpp"
#include "common/net/read_full.hpp"
#include "common/net/relay.hpp"
#include "component/ca/keypair.hpp"
#include "component/ca/x509.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "component/tls/reality.hpp"
#include "log/log.hpp"

namespace ferrox::component::tls {

namespace reality_server {

constexpr std::string_view kInvalidConnection = "REALITY: processed invalid connection";
// A hello larger than this is no browser's: the connection is only relayed.
constexpr size_t kMaxHello = 64 * 1024;
// The most a TLS 1.2 record may carry after its header, 16384 + 2048 = 18432 bytes.
constexpr size_t kMaxRecordBody = (1 << 14) + 2048;
// An ML-KEM-768 encapsulation key of 1184 bytes followed by a 32-byte X25519 key, which is why
// Judge takes the last 32.
constexpr size_t kX25519MlKem768ShareSize = 1216;

// The reason doubles as log text; auth_key is filled only on acceptance and stays zero otherwise.
struct Verdict {
  std::string why;  // empty: accepted
  reality::Key auth_key{};
};

// Derives the shared secret from raw keys, with nullopt for any failure; a peer key of the wrong
// length already fails when OpenSSL builds the key object.
std::optional<engine::Bytes> X25519(const reality::Key& private_key, std::span<const uint8_t> peer) {
  using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  PKey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()), EVP_PKEY_free);
  PKey other(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()), EVP_PKEY_free);
  if (!own || !other) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(own.get(), nullptr), EVP_PKEY_CTX_free);
  engine::Bytes out(32);
  size_t len = out.size();
  // OpenSSL refuses a low-order peer (an all-zero result) here.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Checks run in order and the first failure ends them, with the plain hello checks ahead of the
// key agreement. `hello` must be the handshake message with its 4-byte header: the parser gets it
// without the header, while the key derivation and OpenSessionId work on the full bytes.
Verdict Judge(const RealityServerConfig& c, std::span<const uint8_t> hello, Time now) {
  if (hello.size() < 4 || hello[0] != 0x01) return {"not a ClientHello"};
  auto ch = engine::ParseClientHello(hello.subspan(4));
  if (!ch) return {"malformed ClientHello"};
  if (ch->session_id.size() != reality::kSessionIdSize) return {"session id is not 32 bytes"};
  if (std::find(ch->versions.begin(), ch->versions.end(), kVersionTLS13) == ch->versions.end()) return {"no TLS 1.3"};
  if (!c.server_names.contains(ch->server_name)) return {"server name not listed"};
  // The X25519 key the client used, found as the client finds it.
  std::span<const uint8_t> peer;
  for (const auto& s : ch->key_shares) {
    if (s.group == engine::kGroupX25519 && s.key.size() == 32) {
      peer = s.key;
      break;
    }
  }
  // A hybrid share counts only when no plain X25519 share was found, so a client sending both is
  // judged by the plain one.
  for (const auto& s : ch->key_shares) {
    if (!peer.empty()) break;
    if (s.group == engine::kGroupX25519MlKem768 && s.key.size() == kX25519MlKem768ShareSize) peer = std::span(s.key).last(32);
  }
  if (peer.empty()) return {"no X25519 key share"};
  auto shared = X25519(c.private_key, peer);
  if (!shared) return {"X25519 failed"};
  Verdict v;
  v.auth_key = reality::AuthKey(*shared, hello.subspan(reality::kRandomAt).first<32>());
  auto token = reality::OpenSessionId(hello, v.auth_key);
  if (!token) return {"session id does not authenticate"};
  // A limit of zero turns the clock check off.
  if (c.max_time_difference.count() != 0) {
    int64_t client_time = 0;
    // Bytes 3 to 7 are the client's Unix seconds, high byte first: 00 00 00 01 02 gives 1 * 256 +
    // 2 = 258.
    for (size_t i = 3; i < 8; ++i) client_time = client_time << 8 | (*token)[i];
    // The fraction of the current second counts too: client time 100 against a clock at 102.5
    // makes 2.5 s, refused under a limit of 2 s. A client running ahead is treated the same
    // through abs.
    const auto diff = std::chrono::seconds(now.Unix() - client_time) + std::chrono::nanoseconds(now.UnixNano() % 1000000000);
    if (std::chrono::abs(std::chrono::duration_cast<std::chrono::nanoseconds>(diff)) > c.max_time_difference) {
      return {"time difference too large"};
    }
  }
  reality::ShortId id;
  std::copy_n(token->begin() + 8, id.size(), id.begin());
  if (!c.short_ids.contains(id)) return {"short id not listed"};
  return v;
}

// The server's Ed25519 key and its certificate, made once; each connection gets a copy whose
// last 64 bytes (the signature value) are its HMAC.
struct TemporaryCertificate {
  ca::PKeyHandle key;
  ca::DerBytes der;
  std::array<uint8_t, 32> public_key{};
};

// The static is initialised on the first call, and C++ makes concurrent first callers wait for it,
// so all connections share one key and one DER.
const TemporaryCertificate& ServerCertificate() {
  static const TemporaryCertificate cert = [] {
    TemporaryCertificate t;
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                     EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_keygen(kctx.get(), &key);
    t.key = ca::AdoptPKey(key);
    size_t len = t.public_key.size();
    EVP_PKEY_get_raw_public_key(key, t.public_key.data(), &len);
    ca::X509Handle x = ca::AdoptX509(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365 * 24 * 3600);
    X509_set_pubkey(x.get(), key);
    // Ed25519 takes no separate digest, hence nullptr. Its signature is 64 bytes and ends the
    // certificate's DER, which is the part CertificateFor overwrites.
    X509_sign(x.get(), key, nullptr);
    t.der = ca::ToDer(x);
    return t;
  }();
  return cert;
}

// Works on a copy, leaving the shared DER untouched. The HMAC replaces the signature value byte
// for byte, so the DER lengths stay valid; the private key remains the shared one that matches the
// certificate's public key.
Result<ca::KeyPairPtr> CertificateFor(const reality::Key& auth_key) {
  const TemporaryCertificate& t = ServerCertificate();
  ca::DerBytes der = t.der;
  if (der.size() < 64) return Error::New("tls: no temporary certificate");
  auto mac = reality::CertificateMac(auth_key, t.public_key);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  auto x = ca::ParseDer(der);
  if (!x) return x.error();
  auto pair = std::make_shared<ca::KeyPair>();
  pair->chain = {*x};
  pair->key = t.key;
  return ca::KeyPairPtr(std::move(pair));
}

}  // namespace reality_server

using namespace reality_server;

std::string RealityVerdict(const RealityServerConfig& config, std::span<const uint8_t> hello, Time now) {
  return Judge(config, hello, now).why;
}

// Each record goes to the destination as soon as it is read, before any verdict. A refusal
// therefore continues as a relay from the current position, while an acceptance closes the
// destination and replays the bytes kept in `read` to the local TLS server.
Task<Result<StreamPtr>> RealityServerHandshake(common::net::ConnPtr conn, RealityServerConfigPtr config) {
  auto dest = co_await config->dial(config->dest);
  if (!dest) {
    conn->Close();
    co_return Error::WrapText(fmt::format("REALITY: failed to dial dest: {}", dest.error()), dest.error());
  }
  // Every client byte read so far (already copied to the destination), and the hello they hold.
  std::vector<std::byte> read;
  std::vector<uint8_t> hello;
  // Non-empty from the start, so that leaving the loop early, on a read or write error, ends in
  // the relay and never in the local handshake.
  Verdict verdict{"incomplete ClientHello"};
  while (true) {
    std::array<std::byte, 5> header;
    if (IoResult r = co_await common::net::ReadFull(*conn, header); r.err) break;
    read.insert(read.end(), header.begin(), header.end());
    const size_t len = std::to_integer<size_t>(header[3]) << 8 | std::to_integer<size_t>(header[4]);
    if (std::to_integer<uint8_t>(header[0]) != 0x16 || len > kMaxRecordBody) {
      verdict.why = "not a handshake record";
      // Only the header has been taken from the client; the relay carries the rest of the record.
      co_await (*dest)->Write(header);
      break;
    }
    std::vector<std::byte> body(len);
    IoResult r = co_await common::net::ReadFull(*conn, body);
    read.insert(read.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(r.n));
    std::vector<std::byte> record(header.begin(), header.end());
    record.insert(record.end(), body.begin(), body.begin() + static_cast<ptrdiff_t>(r.n));
    // The write comes before the look at r.err, so a truncated body still reaches the destination.
    if ((co_await (*dest)->Write(record)).err || r.err) break;
    // Bodies are joined without record headers, since a ClientHello may be split over several
    // records.
    for (std::byte b : body) hello.push_back(std::to_integer<uint8_t>(b));
    if (hello.size() < 4) continue;
    // Header plus 24-bit length: 01 00 02 00 gives 4 + 512 = 516 bytes.
    const size_t need = 4 + (size_t{hello[1]} << 16 | size_t{hello[2]} << 8 | hello[3]);
    if (hello[0] != 0x01 || need > kMaxHello) {
      verdict.why = "not a ClientHello";
      break;
    }
    if (hello.size() >= need) {
      // Judge must see exactly the message; bytes beyond it stay in `read`.
      hello.resize(need);
      verdict = Judge(*config, hello, config->time ? config->time() : ProcessNow());
      break;
    }
  }
  if (!verdict.why.empty()) {
    log::Debugln("REALITY: relaying {} to {}: {}", conn->RemoteAddr().String(), config->dest, verdict.why);
    // The hello's bytes have passed already and count towards the upload's free stretch.
    co_await common::net::Relay(common::net::LimitReads(conn, config->fallback_upload, read.size()),
                                common::net::LimitReads(*dest, config->fallback_download));
    conn->Close();
    (*dest)->Close();
    co_return Error::New(std::string(kInvalidConnection));
  }
  (*dest)->Close();
  auto settings = std::make_shared<Config>();
  settings->session_tickets_disabled = true;
  settings->time = config->time;
  CO_TRY(auto pair, CertificateFor(verdict.auth_key));
  settings->certificates = {pair};
  // The cached connection serves `read` first, so the engine sees the handshake from its first
  // byte.
  CO_TRY(auto stream, engine::EngineStream::Server(common::net::NewCachedConn(conn, std::move(read)), settings));
  stream->SetSignatureScheme(engine::kSigEd25519);
  // A failure from here on cannot fall back to the relay: the destination is already closed.
  if (Error e = co_await stream->Handshake()) {
    conn->Close();
    co_return e;
  }
  co_return StreamPtr(std::move(stream));
}

// A null config, or one without REALITY settings, goes on to the ordinary server stream.
Task<Result<StreamPtr>> ServerStream(common::net::ConnPtr conn, ConfigPtr config) {
  if (config && config->reality_server) co_return co_await RealityServerHandshake(std::move(conn), config->reality_server);
  co_return Stream::Server(std::move(conn), std::move(config));
}

}  // namespace ferrox::component::tls
