// The TLS 1.3 record layer: the input is cut into plaintexts that are sealed and opened again
// (they must come back unchanged), and raw records that are opened with the same key (they must
// fail, never hand out plaintext, and never read outside the record).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "component/tls/engine/record.hpp"

using namespace ferrox::component::tls::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const CipherSuite* suites[] = {FindSuite(kAes128GcmSha256), FindSuite(kAes256GcmSha384), FindSuite(kChaCha20Poly1305Sha256)};
  const CipherSuite& suite = *suites[data[0] % 3];
  const Bytes secret(HashSize(suite.hash), 0x5a);
  RecordCipher seal(suite, secret, true), open(suite, secret, false);
  RecordCipher forged(suite, secret, false);
  ByteView rest(data + 2, size - 2);
  const size_t piece = 1 + data[1] * 64;
  while (!rest.empty()) {
    ByteView text = rest.first(std::min({rest.size(), piece, kMaxPlaintext}));
    rest = rest.subspan(text.size());
    Bytes record;
    seal.Seal(ContentType::kApplicationData, text, text.size() % 3, record);
    auto opened = open.Open(ByteView(record).first(5), std::span(record).subspan(5));
    auto* o = std::get_if<RecordCipher::Opened>(&opened);
    if (!o || o->type != ContentType::kApplicationData || o->length != text.size() ||
        std::memcmp(record.data() + 5, text.data(), text.size()) != 0) {
      std::abort();
    }
    // The same bytes read as a record of their own under a fresh key: never accepted.
    Bytes raw(text.begin(), text.end());
    if (raw.size() > 5) {
      auto bad = forged.Open(ByteView(raw).first(5), std::span(raw).subspan(5));
      if (!std::holds_alternative<Fault>(bad)) std::abort();
    }
  }
  return 0;
}
