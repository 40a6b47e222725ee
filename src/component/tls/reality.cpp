/*
 * Runs the client side of a REALITY handshake and holds the key and token code it rests on. Two
 * hooks on one TLS client share a Verifier: the hello hook derives the auth key and seals a token
 * into the session id, and the later certificate hook uses that key to recognise the server's
 * temporary certificate. A handshake can therefore succeed in two ways, and only a recognised
 * certificate gives the caller a stream. If the chain merely verifies, the connection goes to a
 * background fallback and the caller gets an error.
 */
#include "component/tls/reality.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/steady_timer.hpp>

#include "common/net/handshake.hpp"
#include "common/runtime/runtime.hpp"
#include "component/ca/system_roots.hpp"
#include "component/ca/verify.hpp"
#include "component/ca/x509.hpp"
#include "component/http/h2_session.hpp"
#include "component/tls/engine/engine_stream.hpp"
#include "log/log.hpp"

namespace ferrox::component::tls {

namespace reality {

// The salt takes the first 20 bytes of the random and the session id's nonce takes the other 12,
// so the two uses do not overlap.
Key AuthKey(std::span<const uint8_t> shared, std::span<const uint8_t, 32> random) {
  // RFC 5869 with one block of output: T(1) = HMAC(PRK, info | 0x01).
  engine::Bytes prk = engine::HkdfExtract(engine::HashId::kSha256, random.first(20), shared);
  engine::Bytes info = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 0x01};
  engine::Bytes okm = engine::Hmac(engine::HashId::kSha256, prk, info);
  Key key;
  // HMAC-SHA256 gives 32 bytes, exactly the key's size, which is why one block is enough.
  std::copy_n(okm.begin(), key.size(), key.begin());
  return key;
}

// The time is written big-endian over bytes 0 to 7 first, then the version replaces the top three,
// so the order matters. For 1700000000 (0x6553F100) the token starts 01 08 02 00 65 53 F1 00, and
// the short id fills bytes 8 to 15.
std::array<uint8_t, 16> Token(int64_t unix_seconds, const ShortId& short_id) {
  std::array<uint8_t, 16> t{};
  const auto seconds = static_cast<uint64_t>(unix_seconds);
  for (int i = 0; i < 8; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  t[0] = 1;
  t[1] = 8;
  t[2] = 2;
  std::copy(short_id.begin(), short_id.end(), t.begin() + 8);
  return t;
}

namespace {

std::span<const uint8_t, 32> RandomOf(std::span<const uint8_t> hello) {
  return hello.subspan(kRandomAt).first<32>();
}

}  // namespace

void SealSessionId(std::vector<uint8_t>& hello, const Key& auth_key, const std::array<uint8_t, 16>& token) {
  // The id has to be zero before sealing because the whole hello is authenticated, and
  // OpenSessionId rebuilds the same zeroed form. Any later change to the hello makes the tag fail.
  std::fill_n(hello.begin() + kSessionIdAt, kSessionIdSize, 0);
  // A separate buffer keeps the additional data unchanged while the token is encrypted in place:
  // 16 bytes of ciphertext, then the 16-byte tag.
  std::array<uint8_t, kSessionIdSize> sealed{};
  std::copy(token.begin(), token.end(), sealed.begin());
  engine::Aead aead(engine::AeadId::kAes256Gcm, auth_key, true);
  aead.Seal(RandomOf(hello).subspan(20), hello, std::span(sealed).first(16), std::span(sealed).last(16));
  std::copy(sealed.begin(), sealed.end(), hello.begin() + kSessionIdAt);
}

std::optional<std::array<uint8_t, 16>> OpenSessionId(std::span<const uint8_t> hello, const Key& auth_key) {
  // The session id ends at byte 71 (39 + 32); this check also covers the read of the random, which
  // ends at 38.
  if (hello.size() < kSessionIdAt + kSessionIdSize) return std::nullopt;
  // Zeroing is done on a copy, since the ciphertext and tag are still read from the original
  // hello.
  std::vector<uint8_t> aad(hello.begin(), hello.end());
  std::fill_n(aad.begin() + kSessionIdAt, kSessionIdSize, 0);
  std::array<uint8_t, 16> token;
  std::copy_n(hello.begin() + kSessionIdAt, 16, token.begin());
  engine::Aead aead(engine::AeadId::kAes256Gcm, auth_key, false);
  if (!aead.Open(RandomOf(hello).subspan(20), aad, token, hello.subspan(kSessionIdAt + 16, 16))) return std::nullopt;
  return token;
}

// SHA-512 yields 64 bytes, the length of an Ed25519 signature, so the MAC fits where a certificate
// carries one.
std::array<uint8_t, 64> CertificateMac(const Key& auth_key, std::span<const uint8_t> public_key) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha512(), auth_key.data(), static_cast<int>(auth_key.size()), public_key.data(), public_key.size(), out, &len);
  std::array<uint8_t, 64> mac;
  std::copy_n(out, mac.size(), mac.begin());
  return mac;
}

}  // namespace reality

namespace reality_client {

constexpr std::string_view kAuthFailed = "REALITY authentication failed";

// What one attempt learns: the auth key before the handshake, the outcome of the check after.
struct Verifier {
  std::string server_name;
  reality::Key auth_key{};
  // Set only by a matching MAC; a chain that verifies the ordinary way leaves it false although
  // the handshake succeeds.
  bool verified = false;
  common::net::Addr remote;
  ca::CertPoolPtr roots;
};

// The verification hook: the temporary certificate of a server that knows the auth key, else a
// certificate that verifies for the name against the system roots.
Error VerifyConnection(Verifier& v, const ConnectionState& state) {
  log::Debugln("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}", v.remote.String(),
               state.key_exchange_group == engine::kGroupX25519MlKem768);
  if (state.peer_certificates.empty()) return Error::New("tls: the server sent no certificate");
  auto leaf = ca::ParseDer(state.peer_certificates.front());
  if (!leaf) return leaf.error();
  EVP_PKEY* key = X509_get0_pubkey(leaf->get());
  if (key && EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
    std::array<uint8_t, 32> pub{};
    size_t pub_len = pub.size();
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf->get());
    // The length test must come before the comparison below, which reads 64 bytes of the
    // signature.
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &pub_len) == 1 && pub_len == pub.size() && sig &&
        ASN1_STRING_length(sig) == 64) {
      auto mac = reality::CertificateMac(v.auth_key, pub);
      if (engine::EqualBytes(mac, std::span(ASN1_STRING_get0_data(sig), 64))) {
        v.verified = true;
        return {};
      }
    }
  }
  // A leaf without the matching MAC is not an error yet: it may belong to the real site. Success
  // here returns no error but leaves `verified` false, which GetRealityConn turns into the
  // fallback.
  if (Error e = ca::VerifyChainDer(state.peer_certificates, v.roots ? *v.roots : *ca::SystemRoots(), v.server_name, ProcessNow(),
                                   ca::KeyUsage::kServerAuth)) {
    return Error::Wrap("tls: certificate verification failed", e);
  }
  return {};
}

// A browser that reached the real site: one HTTP/2 request for "/" with a padding cookie, then a
// few seconds of idling before hanging up.
Task<void> Fallback(StreamPtr stream, std::string server_name, std::string client_name) {
  auto session = component::http::detail::H2Session::Client(stream, {}, std::chrono::seconds(30));
  uint32_t r[2] = {0, 0};
  RAND_bytes(reinterpret_cast<unsigned char*>(r), sizeof r);
  component::http::Request request;
  request.method = "GET";
  request.version = component::http::kHttp2;
  request.headers.Set("User-Agent", client_name);
  // The cookie value is 30 to 61 zeros long; r[0] = 100 gives 30 + 4 = 34.
  request.headers.Set("Cookie", "padding=" + std::string(30 + r[0] % 32, '0'));
  auto response = co_await session->RoundTrip(context::Context::Background(), std::move(request), "https",
                                               server_name, "/");
  if (response) {
    // Waits 5 to 14 seconds; r[1] = 27 gives 5 + 7 = 12.
    asio::steady_timer wait(stream->GetExecutor(), std::chrono::seconds(5 + r[1] % 10));
    // as_tuple returns a failed wait as a value instead of throwing, so the shutdown and close
    // below still run.
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  session->Shutdown(std::chrono::seconds(0));
  stream->Close();
}

}  // namespace reality_client

using namespace reality_client;

Task<Result<StreamPtr>> GetRealityConn(context::ContextPtr ctx, common::net::ConnPtr conn, std::string server_name,
                                       RealityConfigPtr config, const ClientHelloId& id, ca::CertPoolPtr roots) {
  auto verifier = std::make_shared<Verifier>();
  verifier->server_name = server_name;
  verifier->remote = conn->RemoteAddr();
  verifier->roots = std::move(roots);
  auto settings = std::make_shared<Config>();
  settings->server_name = server_name;
  // Turns off the built-in chain check, which would reject the temporary certificate; the decision
  // then rests on verify_connection alone.
  settings->insecure_skip_verify = true;
  settings->verify_connection = [verifier](const ConnectionState& st) { return VerifyConnection(*verifier, st); };
  const HelloEdit edit = config->SupportX25519MLKEM768 ? HelloEdit::kNone : HelloEdit::kRemoveX25519MlKem768;
  CO_TRY(auto made, UClient(conn, settings, id, edit));
  // Capability query: the handshake's key material is reachable in our own TLS client only.
  auto stream = std::dynamic_pointer_cast<engine::EngineStream>(made);
  if (!stream) co_return Error::New("tls: REALITY needs our own TLS client");
  // Our key shares come from the recipe alone, so a fresh attempt would offer the same ones: a
  // hello without an X25519 key fails at once.
  stream->SetHelloHook([verifier, config](engine::Bytes& hello, const std::vector<engine::KeyShare>& shares) -> Error {
    if (shares.empty()) return Error::New("nil keyShareKeys");
    auto of_group = [&](uint16_t group) {
      return std::find_if(shares.begin(), shares.end(), [group](const engine::KeyShare& s) { return s.Group() == group; });
    };
    // A plain X25519 share is preferred; the hybrid one serves only when there is none, through
    // its X25519 part.
    auto x25519 = of_group(engine::kGroupX25519);
    if (x25519 == shares.end()) x25519 = of_group(engine::kGroupX25519MlKem768);
    if (x25519 == shares.end()) return Error::New("nil ecdheKey");
    auto shared = x25519->AgreeX25519(config->PublicKey);
    if (!shared) return shared.error();
    if (shared->empty()) return Error::New("nil auth_key");
    // The random must already be in the hello, as it salts the key. The key is kept in the
    // verifier because the certificate hook needs the same one.
    verifier->auth_key = reality::AuthKey(*shared, std::span(hello).subspan(reality::kRandomAt).first<32>());
    // Sealing comes last, as the tag covers every other byte of the hello.
    reality::SealSessionId(hello, verifier->auth_key, reality::Token(ProcessNow().Unix(), config->ShortID));
    return {};
  });
  auto guard = common::net::SetupContextForConn(ctx, stream);
  Error err = co_await stream->Handshake();
  co_await guard->Finish(&err);
  // `err` is judged only after Finish, which receives it by pointer. Past this line the
  // certificate either matched the MAC or verified for the name.
  if (err) co_return err;
  log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, "AES-256-GCM");
  if (verifier->verified) co_return StreamPtr(stream);
  // The task takes its own reference to the stream and outlives this call, so the caller must not
  // go on using `conn` after the error.
  common::runtime::Spawn(stream->GetExecutor(), Fallback(stream, server_name, id.client), "reality fallback");
  co_return Error::New(std::string(kAuthFailed));
}

}  // namespace ferrox::component::tls
