/*
 * Converts certificates between DER, PEM and reference-counted OpenSSL objects. PEM text passes
 * through DecodePem, which cuts out the blocks and has DecodeBase64 decode their bodies, and
 * ParsePemCertificates then hands the certificate blocks to ParseDer. OpenSSL's error queue is
 * shared by all calls on a thread, so the parsing paths empty it after a failure.
 */
#include "component/ca/x509.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace ferrox::component::ca {

X509Handle AdoptX509(X509* cert) { return cert ? X509Handle(cert, X509_free) : X509Handle(); }
PKeyHandle AdoptPKey(EVP_PKEY* key) { return key ? PKeyHandle(key, EVP_PKEY_free) : PKeyHandle(); }

Result<X509Handle> ParseDer(std::span<const uint8_t> der) {
  // d2i_X509 advances p past what it consumed, which makes the check for trailing bytes possible.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) {
    std::string why = TakeOpenSSLError();
    return Error::New(why.empty() ? "malformed certificate" : "malformed certificate: " + why);
  }
  // Trailing bytes after the certificate mean the input was not one certificate.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return Error::New("bytes after the certificate");
  }
  return AdoptX509(cert);
}

// The first i2d_X509 call only measures and the second writes. It also advances its pointer, so p
// is a separate copy of the buffer's start. A certificate that cannot be encoded gives empty
// bytes.
DerBytes ToDer(X509* cert) {
  DerBytes out;
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return out;
  out.resize(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

DerBytes ToDer(const X509Handle& cert) { return ToDer(cert.get()); }

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool DecodeBase64(std::string_view body, std::vector<uint8_t>& out) {
  std::string clean;
  clean.reserve(body.size());
  // Encapsulated headers ("Proc-Type: …") are lines with a colon before the base64 body.
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    std::string_view line = body.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? body.size() : eol + 1;
    // A colon is not in the base64 alphabet, so this never drops data.
    if (line.find(':') != std::string_view::npos) continue;
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') clean += c;
    }
  }
  if (clean.empty() || clean.size() % 4 != 0) return false;
  out.resize(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes: 8 characters ending in "==" report 6 bytes, of
  // which 4 are data.
  size_t pad = 0;
  if (clean.ends_with("==")) pad = 2;
  else if (clean.ends_with('=')) pad = 1;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

}  // namespace

std::vector<PemBlock> DecodePem(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    size_t type_start = begin + kBegin.size();
    size_t type_end = text.find(kDashes, type_start);
    if (type_end == std::string_view::npos) break;
    std::string_view type = text.substr(type_start, type_end - type_start);
    // The dashes found belong to a later line, so this BEGIN has no proper end. Resuming just
    // after the marker lets a block that starts further down still be found.
    if (type.find('\n') != std::string_view::npos) {
      pos = type_start;
      continue;
    }
    // Built from the block's own type, so an END line of another type does not close it.
    std::string end_line = fmt::format("{}{}{}", kEnd, type, kDashes);
    size_t end = text.find(end_line, type_end + kDashes.size());
    if (end == std::string_view::npos) break;
    PemBlock block{std::string(type), {}};
    if (DecodeBase64(text.substr(type_end + kDashes.size(), end - type_end - kDashes.size()), block.bytes)) {
      blocks.push_back(std::move(block));
    }
    // Also reached when the body did not decode: that block is dropped and the scan goes on behind
    // it.
    pos = end + end_line.size();
  }
  return blocks;
}

std::string EncodePem(std::string_view type, std::span<const uint8_t> bytes) {
  // Every 3 bytes started take 4 characters, and EVP_EncodeBlock adds a terminating zero: 4 bytes
  // need 8 + 1. The resize to n then cuts the zero off.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), static_cast<int>(bytes.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    // append stops at the end of b64, so 100 characters give lines of 64 and 36.
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

std::vector<X509Handle> ParsePemCertificates(std::string_view text) {
  std::vector<X509Handle> certs;
  for (const PemBlock& block : DecodePem(text)) {
    if (block.type != "CERTIFICATE") continue;
    auto cert = ParseDer(block.bytes);
    if (cert) certs.push_back(std::move(*cert));
  }
  ERR_clear_error();
  return certs;
}

std::string TakeOpenSSLError() {
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    // OpenSSL has no reason text for some codes; the hexadecimal code then keeps the result from
    // being empty, which would read as no error.
    text = reason ? reason : fmt::format("error {:08X}", code);
  }
  ERR_clear_error();
  return text;
}

}  // namespace ferrox::component::ca
