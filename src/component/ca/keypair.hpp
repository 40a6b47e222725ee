// Certificates with their private keys for TLS servers and client certificates, CA pools for
// client authentication, and self-signed generation.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/ca/cert_pool.hpp"

namespace ferrox::component::ca {

// A certificate chain (leaf first) and the private key of its leaf.
struct KeyPair {
  std::vector<X509Handle> chain;
  PKeyHandle key;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

// Returns the current pair; never fails once built. Callable from any thread.
using KeyPairLoader = std::function<KeyPairPtr()>;

// Parses a PEM certificate chain and its matching PEM private key.
Result<KeyPairPtr> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);
// Reads and parses the pair from two files.
Result<KeyPairPtr> LoadX509KeyPair(const std::string& cert_path, const std::string& key_path);

// A loader for the configured certificate and key: inline PEM, or two files (reloaded when they
// change), or a generated self-signed pair when both are empty.
Result<KeyPairLoader> NewTLSKeyPairLoader(std::string_view certificate, std::string_view private_key);

// A new pool of the PEM certificates of `certificate`, or of the file it names.
Result<CertPoolPtr> LoadCertificates(std::string_view certificate);

struct RandomKeyPair {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};
// A self-signed certificate and key: key type "rsa", "ed25519", "p256" or "p384" (anything else:
// RSA 2048).
Result<RandomKeyPair> NewRandomTLSKeyPair(std::string_view key_type);

// `path` resolved under the home directory, or the not-safe-path error for the resolved path.
Result<std::string> ResolveSafePath(std::string_view path);

// Reads a whole file.
Result<std::string> ReadFileText(const std::string& path);

}  // namespace ferrox::component::ca
