/*
 * Loads, checks and generates certificate and key pairs, and hands them out through loader
 * callbacks. NewTLSKeyPairLoader tries its two arguments as PEM text first and as file paths
 * second; text gives a fixed pair, and paths give a FilePairLoader that reloads on change. Both
 * ways end in X509KeyPair, so a pair is served only after its key has been matched to its leaf
 * certificate. LoadCertificates follows the same text-then-path order for trust anchors, but reads
 * the file just once.
 */
#include "component/ca/keypair.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include "component/ca/file_watcher.hpp"
#include "component/ca/fingerprint.hpp"
#include "constant/path.hpp"

namespace ferrox::component::ca {
namespace {

constexpr std::string_view kParseFailed = "parse certificate failed, maybe format error:{}, or path error: {}";

// Both attempts are reported because the input does not tell whether text or a path was meant; the
// path error is the one wrapped.
Error CombinedError(const Error& format_err, const Error& path_err) {
  return Error::WrapText(fmt::format(kParseFailed, format_err.Message(), path_err.Message()), path_err);
}

Result<PKeyHandle> ParsePrivateKey(std::string_view key_pem) {
  for (const PemBlock& block : DecodePem(key_pem)) {
    // The suffix test also admits labels such as "RSA PRIVATE KEY" and "EC PRIVATE KEY". Other
    // blocks, for example "EC PARAMETERS", are skipped, and the first key block decides the result
    // even if it cannot be parsed.
    if (block.type != "PRIVATE KEY" && !block.type.ends_with(" PRIVATE KEY")) continue;
    const unsigned char* p = block.bytes.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.bytes.size()));
    TakeOpenSSLError();
    if (!key) return Error::New("tls: cannot parse the private key");
    return AdoptPKey(key);
  }
  return Error::New("tls: no PEM block in the key");
}

// Holds the pair read from two files and replaces it when the files change.
class FilePairLoader {
 public:
  FilePairLoader(std::string cert_path, std::string key_path, KeyPairPtr pair)
      : cert_path_(std::move(cert_path)), key_path_(std::move(key_path)), pair_(std::move(pair)) {}

  // Separate from the constructor because the callback captures this: the object must already be
  // at its final address, which make_shared in NewTLSKeyPairLoader provides.
  void Watch() {
    auto w = FileWatcher::Start({cert_path_, key_path_}, [this] { Reload(); });
    // Without a watcher the loader keeps serving the pair it has.
    if (w) watcher_ = std::move(*w);
  }

  // Returns a shared pointer, so a handshake keeps its pair alive even if a reload replaces pair_
  // meanwhile.
  KeyPairPtr Get() const {
    std::shared_lock lock(mu_);
    return pair_;
  }

 private:
  void Reload() {
    std::unique_lock lock(mu_);
    auto pair = LoadX509KeyPair(cert_path_, key_path_);
    // A failed load keeps the old pair. If only the certificate has been replaced so far, the key
    // no longer matches, the load fails, and the change of the key file triggers another try.
    if (pair) pair_ = std::move(*pair);
  }

  const std::string cert_path_;
  const std::string key_path_;
  mutable std::shared_mutex mu_;
  KeyPairPtr pair_;
  // Declared last: destroyed first, so no reload runs while the rest is torn down.
  std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace

Result<std::string> ResolveSafePath(std::string_view path) {
  const constant::Path& home = constant::path();
  std::string resolved = home.Resolve(path);
  if (!home.IsSafePath(resolved)) return home.ErrNotSafePath(resolved);
  return resolved;
}

Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::WrapText(fmt::format("open {}: {}", path, Error::FromErrno(errno).Message()), Error::FromErrno(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Error::Format("read {}: {}", path, std::strerror(errno));
  return out.str();
}

Result<KeyPairPtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto pair = std::make_shared<KeyPair>();
  // Only selects the error text: it tells input without any PEM from PEM that holds other kinds of
  // blocks.
  bool any_block = false;
  for (const PemBlock& block : DecodePem(cert_pem)) {
    any_block = true;
    // Skipping other blocks lets one text hold both certificate and key and be passed for both
    // arguments.
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseDer(block.bytes);
    if (!cert) return cert.error();
    pair->chain.push_back(std::move(*cert));
  }
  if (pair->chain.empty()) {
    return Error::New(any_block ? "tls: no CERTIFICATE block among the certificate's PEM blocks"
                                : "tls: no PEM block in the certificate");
  }
  pair->key = TRY(ParsePrivateKey(key_pem));
  // Only chain[0] is compared with the key, so the leaf must come first in the PEM text; the
  // others keep their order.
  if (X509_check_private_key(pair->chain[0].get(), pair->key.get()) != 1) {
    TakeOpenSSLError();
    return Error::New("tls: the private key does not belong to the certificate");
  }
  return KeyPairPtr(std::move(pair));
}

Result<KeyPairPtr> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  std::string cert = TRY(ReadFileText(cert_path));
  std::string key = TRY(ReadFileText(key_path));
  return X509KeyPair(cert, key);
}

Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key) {
  // Declared outside the if because certificate and private_key become views into its strings and
  // are still read after that block.
  RandomKeyPair generated;
  // Only when both are empty is a pair generated. With just one of them empty, the input runs
  // through the text and path attempts like any other.
  if (certificate.empty() && private_key.empty()) {
    generated = TRY(NewRandomTLSKeyPair("rsa"));
    certificate = generated.cert_pem;
    private_key = generated.key_pem;
  }
  auto inline_pair = X509KeyPair(certificate, private_key);
  if (inline_pair) {
    // The pair is captured by value, so each call returns the same one and no file is watched.
    return KeyPairLoader([pair = std::move(*inline_pair)] { return pair; });
  }

  Error path_err;
  auto cert_path = ResolveSafePath(certificate);
  auto key_path = ResolveSafePath(private_key);
  KeyPairPtr pair;
  if (!cert_path) {
    path_err = cert_path.error();
  } else if (!key_path) {
    path_err = key_path.error();
  } else {
    auto loaded = LoadX509KeyPair(*cert_path, *key_path);
    if (loaded) pair = std::move(*loaded);
    else path_err = loaded.error();
  }
  if (path_err) return CombinedError(inline_pair.error(), path_err);

  auto loader = std::make_shared<FilePairLoader>(*cert_path, *key_path, std::move(pair));
  loader->Watch();
  // The callback shares ownership of the loader: the files stay watched until the last copy of the
  // callback is gone.
  return KeyPairLoader([loader] { return loader->Get(); });
}

Result<CertPoolPtr> LoadCertificates(std::string_view certificate) {
  auto pool = CertPool::New();
  // False means that no certificate was found, so the pool is still empty and can be filled from
  // the file below.
  if (pool->AppendCertsFromPEM(certificate)) return pool;
  Error format_err = Error::Format("invalid certificate: {}", certificate);
  Error path_err;
  auto path = ResolveSafePath(certificate);
  if (!path) {
    path_err = path.error();
  } else {
    auto text = ReadFileText(*path);
    if (!text) path_err = text.error();
    else if (pool->AppendCertsFromPEM(*text)) return pool;
    // A readable file without certificates would give an empty pool that trusts nothing and
    // says nothing; report it like any other unusable input.
    else path_err = Error::Format("no certificate found in {}", *path);
  }
  return CombinedError(format_err, path_err);
}

namespace {

Result<PKeyHandle> GenerateKey(std::string_view key_type) {
  EVP_PKEY* key = nullptr;
  if (key_type == "ed25519") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else if (key_type == "p256") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else if (key_type == "p384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  else key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  if (!key) return Error::Format("generate key: {}", TakeOpenSSLError());
  return AdoptPKey(key);
}

// X509_sign needs a null digest for Ed25519. P-256 and RSA keys both get SHA-256.
const EVP_MD* SignatureDigest(std::string_view key_type) {
  if (key_type == "ed25519") return nullptr;  // the signature scheme fixes its own hash
  if (key_type == "p384") return EVP_sha384();
  return EVP_sha256();
}

bool SetValidity(X509* cert, Time now) {
  // 31,536,000 seconds. The certificate is valid from one year before now to one year after it, so
  // a peer whose clock is some months off still finds it current.
  constexpr int64_t kYear = 365 * 24 * 3600;
  return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now.Unix() - kYear)) &&
         ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now.Unix() + kYear));
}

}  // namespace

Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type) {
  PKeyHandle key = TRY(GenerateKey(key_type));
  // A null certificate stops the && chain below before any call uses it. Signing comes last
  // because the signature covers the fields set before it.
  X509Handle cert = AdoptX509(X509_new());
  // Serial 1, empty subject and issuer, no extensions: the pair exists only to be pinned or
  // trusted by fingerprint, never to be verified by name.
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) &&
            SetValidity(cert.get(), GetClock().Now()) && X509_set_pubkey(cert.get(), key.get()) &&
            X509_sign(cert.get(), key.get(), SignatureDigest(key_type)) > 0;
  if (!ok) return Error::Format("create certificate: {}", TakeOpenSSLError());

  DerBytes der = ToDer(cert);
  // PKCS#8 carries the algorithm inside the structure, so the one label "PRIVATE KEY" fits each
  // key type made here.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8) return Error::Format("encode private key: {}", TakeOpenSSLError());
  unsigned char* p8_der = nullptr;
  // With p8_der null, OpenSSL allocates the buffer itself; it is released with OPENSSL_free once
  // the PEM text has been made.
  int p8_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &p8_der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (p8_len <= 0) return Error::Format("encode private key: {}", TakeOpenSSLError());
  RandomKeyPair out;
  out.key_pem = EncodePem("PRIVATE KEY", std::span<const uint8_t>(p8_der, static_cast<size_t>(p8_len)));
  OPENSSL_free(p8_der);
  out.cert_pem = EncodePem("CERTIFICATE", der);
  // Taken over the same DER bytes as cert_pem, so NewFingerprintVerifier accepts this text as a
  // pin for the certificate.
  out.fingerprint = CalculateFingerprint(der);
  return out;
}

}  // namespace ferrox::component::ca
