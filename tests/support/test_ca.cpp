/*
 * Builds X.509 certificates with OpenSSL, each with a fresh P-256 key and signed with SHA-256.
 * Make does the work for root, intermediate and leaf alike; the issuer passed in decides whose
 * name and key go into the signature. TestCA creates the root first, then the intermediate under
 * it, and issues leaves from either. TempDir is independent of the rest.
 */
#include "support/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ferrox::test {

using component::ca::AdoptPKey;
using component::ca::AdoptX509;
using component::ca::EncodePem;
using component::ca::PKeyHandle;
using component::ca::ToDer;
using component::ca::X509Handle;

namespace {

PKeyHandle NewKey() { return AdoptPKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Encodes the key as unencrypted PKCS#8. i2d allocates the buffer because der starts out null, so
// it is freed here once the PEM text is made.
std::string KeyPem(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::string pem = EncodePem("PRIVATE KEY", std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return pem;
}

// The context names both certificates because some values are computed from them: "hash" from the
// subject's public key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a
// copy, so ext is freed here. A value OpenSSL cannot parse throws.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test CA: bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Shared by all CAs of the process, so no two certificates made here have the same serial number.
std::atomic<long> g_serial{1000};

// `issuer` null: self-signed.
IssuedCert Make(const std::string& cn, const IssuedCert* issuer, bool is_ca, const LeafOptions* leaf) {
  IssuedCert out;
  out.key = NewKey();
  out.cert = AdoptX509(X509_new());
  X509* c = out.cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), g_serial++);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  time_t now = time(nullptr);
  // not_before alone decides: when set, both ends come from the options; when zero, not_after is
  // ignored and the validity runs from an hour ago to 30 days ahead.
  bool fixed = leaf && !leaf->not_before.IsZero();
  ASN1_TIME_set(X509_getm_notBefore(c), fixed ? static_cast<time_t>(leaf->not_before.Unix()) : now - 3600);
  ASN1_TIME_set(X509_getm_notAfter(c), fixed ? static_cast<time_t>(leaf->not_after.Unix()) : now + 30 * 86400);
  // Must precede the extensions, as the subject key identifier is a hash of this key.
  X509_set_pubkey(c, out.key.get());
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  if (is_ca) {
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    // This branch reads `leaf`, so it must not be null for a certificate that is not a CA.
    AddExt(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, issuer_cert, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string san;
    for (const auto& d : leaf->dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : leaf->ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) AddExt(c, issuer_cert, NID_subject_alt_name, san);
  }
  AddExt(c, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  // The signature covers all fields and extensions, so nothing may change after it, and the DER
  // and PEM forms are taken only now.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.der = ToDer(out.cert);
  out.cert_pem = EncodePem("CERTIFICATE", out.der);
  out.key_pem = KeyPem(out.key.get());
  return out;
}

}  // namespace

TestCA::TestCA(std::string name) {
  root_ = Make(name + " root", nullptr, true, nullptr);
  intermediate_ = Make(name + " intermediate", &root_, true, nullptr);
}

IssuedCert TestCA::IssueLeaf(const LeafOptions& options) const {
  return Make(options.common_name, options.from_intermediate ? &intermediate_ : &root_, false, &options);
}

std::string TestCA::ChainPem(const IssuedCert& leaf) const {
  // Compares names and key identifiers without verifying the signature. A leaf issued by the root
  // names another issuer and gets no intermediate appended.
  bool under_intermediate = X509_check_issued(intermediate_.cert.get(), leaf.cert.get()) == X509_V_OK;
  return leaf.cert_pem + (under_intermediate ? intermediate_.cert_pem : "");
}

component::ca::KeyPairPtr TestCA::KeyPairOf(const IssuedCert& leaf) const {
  auto pair = component::ca::X509KeyPair(ChainPem(leaf), leaf.key_pem);
  if (!pair) throw std::runtime_error("test CA: " + pair.error().Message());
  return *pair;
}

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "ferrox-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ then holds the real path.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw on a failed removal, which would end the process
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  std::string path = path_ + "/" + name;
  // The text goes to a neighbouring file first, so a peer opening `path` finds the old content or
  // the new, not a part. The inner scope closes the stream, and so flushes it, before the rename.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, path);
  return path;
}

}  // namespace ferrox::test
