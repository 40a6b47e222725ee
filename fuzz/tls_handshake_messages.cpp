// TLS 1.3 handshake messages: the first byte picks the parser, the rest is the message body (the
// handshake buffer cuts the whole input into messages too). Any input parses or fails without
// reading outside it; what a ClientHello parse points at lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "component/tls/engine/client_hello.hpp"
#include "component/tls/engine/messages.hpp"

using namespace ferrox::component::tls::engine;

namespace {
bool Inside(ByteView part, ByteView all) {
  return part.empty() || (part.data() >= all.data() && part.data() + part.size() <= all.data() + all.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView body(data + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      if (auto ch = ParseClientHello(body)) {
        if (!Inside(ch->random, body) || !Inside(ch->session_id, body)) std::abort();
        for (const auto& e : ch->extensions) {
          if (!Inside(e.data, body)) std::abort();
        }
        if (!ch->psk_binders.empty() && ch->binders_offset >= body.size()) std::abort();
      }
      break;
    case 1:
      if (auto sh = ParseServerHello(body)) {
        if (!Inside(sh->key_share, body) || !Inside(sh->session_id, body)) std::abort();
      }
      break;
    case 2:
      (void)ParseEncryptedExtensions(body);
      break;
    case 3:
      (void)ParseCertificateRequest(body);
      break;
    case 4:
      (void)ParseCertificate(body, {});
      break;
    case 5:
      if (auto cv = ParseCertificateVerify(body); cv && !Inside(cv->signature, body)) std::abort();
      break;
    case 6:
      (void)ParseNewSessionTicket(body);
      break;
    case 7:
      (void)ParseKeyUpdate(body);
      break;
    default: {
      HandshakeBuffer buf;
      buf.Append(body);
      size_t total = 0;
      while (true) {
        auto m = buf.Next();
        if (!m || !*m) break;
        total += (*m)->whole.size();
        if ((*m)->whole.size() != (*m)->body.size() + 4) std::abort();
      }
      if (total > body.size()) std::abort();
      break;
    }
  }
  return 0;
}
