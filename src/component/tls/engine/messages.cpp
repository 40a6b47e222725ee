/*
 * Cuts handshake messages out of a byte stream, parses their bodies and builds the matching
 * outgoing messages. Received bytes pass through HandshakeBuffer, whose message bodies are the
 * input of the parsers; the builders write a body and wrap it with HandshakeMessage. The parsers
 * read through bounded sub-readers and check that each was consumed exactly, so short data and
 * trailing bytes both end in an error. Some results are views into the body and must not outlive
 * it, while others are copied.
 */
#include "component/tls/engine/messages.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>

#include "component/tls/engine/wire.hpp"

namespace ferrox::component::tls::engine {

namespace msg_detail {
// Any `what` other than "ServerHello" gives the shared handshake error, so the name passed in does
// not reach the error text.
const Error& Malformed(std::string_view what) {
  // One sentinel per message kind, made on first use.
  static const Error kServerHello = Error::Sentinel("tls: malformed ServerHello");
  static const Error kOther = Error::Sentinel("tls: malformed handshake message");
  return what == "ServerHello" ? kServerHello : kOther;
}
}  // namespace msg_detail

using msg_detail::Malformed;

Result<std::optional<HandshakeBuffer::Message>> HandshakeBuffer::Next() {
  // pos_ counts the bytes already handed out and never passes the end, so this unsigned
  // subtraction cannot wrap. Fewer than 4 bytes cannot hold a header.
  if (buf_.size() - pos_ < 4) {
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return std::optional<Message>{};
  }
  const uint8_t* p = buf_.data() + pos_;
  // The length is 24-bit big-endian: bytes 00 01 02 give 258, and the whole message then takes 262
  // bytes.
  size_t len = static_cast<size_t>(p[1]) << 16 | static_cast<size_t>(p[2]) << 8 | p[3];
  // Tested before waiting for the body, so an oversized message fails on its header alone instead
  // of growing the buffer.
  if (len > kMaxMessage) return Error::New("tls: handshake message too large");
  if (buf_.size() - pos_ < 4 + len) return std::optional<Message>{};
  Message m{static_cast<HandshakeType>(p[0]), ByteView(p + 4, len), ByteView(p, 4 + len)};
  pos_ += 4 + len;
  // The views stay valid: compaction waits for the next call.
  if (pos_ == buf_.size()) {
    // The last buffered message is copied into a buffer of its own, which drops the consumed bytes
    // before it. The views must then be pointed at the new storage. With pos_ at the end, the next
    // call clears this copy unless Append has added more; Append can reallocate, so finish with
    // the views before calling it.
    Bytes keep(m.whole.begin(), m.whole.end());
    buf_ = std::move(keep);
    pos_ = buf_.size();
    m = {m.type, ByteView(buf_.data() + 4, len), ByteView(buf_.data(), 4 + len)};
  }
  return std::optional<Message>(m);
}

Bytes HandshakeMessage(HandshakeType type, ByteView body) {
  Bytes out;
  WireWriter w(out);
  w.U8(static_cast<uint8_t>(type));
  // The header is the type byte and a 3-byte length, so a 5-byte body becomes a 9-byte message.
  w.Prefixed(3, body);
  return out;
}

const std::array<uint8_t, 32>& HelloRetryRandom() {
  static const std::array<uint8_t, 32> random = {
      0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
      0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  return random;
}

// Random, session id, key share and ECH payload are returned as views into `body`; only the cookie
// is copied. Unknown extensions are recorded in extension_types and otherwise skipped, leaving it
// to the caller to judge them.
Result<ServerHelloInfo> ParseServerHello(ByteView body) {
  ServerHelloInfo info;
  WireReader r(body);
  r.U16();  // legacy_version
  info.random = r.Take(32);
  info.session_id = r.Prefixed(1);
  info.cipher_suite = r.U16();
  uint8_t compression = r.U8();
  if (!r.Ok() || compression != 0) return Malformed("ServerHello");
  // A HelloRetryRequest has the same message type and layout as a ServerHello and differs by this
  // fixed random. It has to be settled before the extensions, whose format depends on it.
  info.retry = std::equal(info.random.begin(), info.random.end(), HelloRetryRandom().begin());
  // A hello that ends without an extension block is accepted; version stays 0, which marks an
  // older protocol.
  if (r.Empty()) return info;
  WireReader e(r.Prefixed(2));
  if (!r.Done()) return Malformed("ServerHello");
  while (e.Ok() && !e.Empty()) {
    uint16_t type = e.U16();
    WireReader d(e.Prefixed(2));
    // A repeated extension is refused, so a later copy cannot overwrite values taken from an
    // earlier one.
    if (std::find(info.extension_types.begin(), info.extension_types.end(), type) != info.extension_types.end()) {
      return Malformed("ServerHello");
    }
    info.extension_types.push_back(type);
    switch (type) {
      case ext::kSupportedVersions:
        info.version = d.U16();
        break;
      case ext::kKeyShare:
        info.key_share_group = d.U16();
        // A retry names just the group it wants. Key bytes after it would be left unread and fail
        // the d.Done() check below.
        if (!info.retry) info.key_share = d.Prefixed(2);
        break;
      case ext::kPreSharedKey:
        info.psk_identity = d.U16();
        break;
      case ext::kEncryptedClientHello:
        if (!info.retry) return Malformed("ServerHello");
        info.ech_confirmation = d.Take(d.Remaining());
        break;
      case ext::kCookie: {
        ByteView c = d.Prefixed(2);
        info.cookie.assign(c.begin(), c.end());
        break;
      }
      default:
        d.Take(d.Remaining());
        break;
    }
    if (!d.Done()) return Malformed("ServerHello");
  }
  if (!e.Done()) return Malformed("ServerHello");
  return info;
}

// Builds a ServerHello or, when given the retry random, a HelloRetryRequest. A zero
// key_share_group leaves out the key share, as in a handshake that resumes from a PSK alone.
Bytes BuildServerHello(const ServerHelloParams& p) {
  Bytes body;
  WireWriter w(body);
  // The legacy field stays at 0x0303 (TLS 1.2); the real version, 0x0304, goes into
  // supported_versions below.
  w.U16(0x0303);
  w.Put(p.random);
  w.Prefixed(1, p.session_id);
  w.U16(p.cipher_suite);
  w.U8(0);
  size_t exts = w.Open(2);
  w.U16(ext::kSupportedVersions);
  w.Prefixed(2, std::array<uint8_t, 2>{0x03, 0x04});
  if (p.key_share_group) {
    w.U16(ext::kKeyShare);
    size_t m = w.Open(2);
    w.U16(p.key_share_group);
    // An empty share writes the group alone, the retry form that ParseServerHello expects.
    if (!p.key_share.empty()) w.Prefixed(2, p.key_share);
    w.Close(m, 2);
  }
  if (!p.cookie.empty()) {
    w.U16(ext::kCookie);
    size_t m = w.Open(2);
    w.Prefixed(2, p.cookie);
    w.Close(m, 2);
  }
  if (p.psk_identity) {
    w.U16(ext::kPreSharedKey);
    size_t m = w.Open(2);
    w.U16(*p.psk_identity);
    w.Close(m, 2);
  }
  // This extension must stay last: EchConfirmationOffset finds its payload by counting 8 bytes
  // back from the end of the message.
  if (p.ech_confirmation) {
    w.U16(ext::kEncryptedClientHello);
    w.Prefixed(2, std::array<uint8_t, 8>{});
  }
  w.Close(exts, 2);
  return HandshakeMessage(HandshakeType::kServerHello, body);
}

Result<EncryptedExtensionsInfo> ParseEncryptedExtensions(ByteView body) {
  EncryptedExtensionsInfo info;
  WireReader r(body);
  WireReader e(r.Prefixed(2));
  while (e.Ok() && !e.Empty()) {
    uint16_t type = e.U16();
    WireReader d(e.Prefixed(2));
    if (std::find(info.extension_types.begin(), info.extension_types.end(), type) != info.extension_types.end()) {
      return Malformed("EncryptedExtensions");
    }
    info.extension_types.push_back(type);
    if (type == ext::kAlpn) {
      WireReader list(d.Prefixed(2));
      ByteView p = list.Prefixed(1);
      // The server has to select exactly one non-empty protocol; a second entry leaves the list
      // unfinished.
      if (!list.Done() || p.empty()) return Malformed("EncryptedExtensions");
      info.alpn.assign(p.begin(), p.end());
    } else if (type == ext::kEarlyData) {
      // Nothing is read from `d`, so an early_data extension with a non-empty body fails the check
      // at the end of the loop.
      info.early_data = true;
    } else if (type == ext::kEncryptedClientHello) {
      ByteView list = d.Take(d.Remaining());
      info.ech_retry_configs.assign(list.begin(), list.end());
    } else if (type == ext::kQuicTransportParameters) {
      ByteView params = d.Take(d.Remaining());
      // The optional keeps an extension that is present but empty apart from one that is absent.
      info.quic_transport_params.emplace(params.begin(), params.end());
    } else {
      d.Take(d.Remaining());
    }
    if (!d.Done()) return Malformed("EncryptedExtensions");
  }
  if (!e.Done() || !r.Done()) return Malformed("EncryptedExtensions");
  return info;
}

Bytes BuildEncryptedExtensions(std::string_view alpn, ByteView ech_retry_configs,
                               const std::optional<Bytes>& quic_transport_params) {
  Bytes body;
  WireWriter w(body);
  size_t exts = w.Open(2);
  if (!alpn.empty()) {
    w.U16(ext::kAlpn);
    size_t m = w.Open(2);
    // ALPN nests three lengths. For "h2" the name length is 2, the list length 3 and the extension
    // length 5.
    size_t list = w.Open(2);
    w.Prefixed(1, View(alpn));
    w.Close(list, 2);
    w.Close(m, 2);
  }
  if (!ech_retry_configs.empty()) {
    w.U16(ext::kEncryptedClientHello);
    w.Prefixed(2, ech_retry_configs);
  }
  if (quic_transport_params) {
    w.U16(ext::kQuicTransportParameters);
    w.Prefixed(2, *quic_transport_params);
  }
  w.Close(exts, 2);
  return HandshakeMessage(HandshakeType::kEncryptedExtensions, body);
}

Result<CertificateRequestInfo> ParseCertificateRequest(ByteView body) {
  CertificateRequestInfo info;
  WireReader r(body);
  ByteView ctx = r.Prefixed(1);
  info.context.assign(ctx.begin(), ctx.end());
  WireReader e(r.Prefixed(2));
  while (e.Ok() && !e.Empty()) {
    uint16_t type = e.U16();
    WireReader d(e.Prefixed(2));
    if (type == ext::kSignatureAlgorithms) {
      info.signature_algorithms = d.U16List(2);
    } else {
      d.Take(d.Remaining());
    }
    if (!d.Done()) return Malformed("CertificateRequest");
  }
  // A request without signature algorithms is malformed, since the client would have nothing to
  // choose its signature scheme from.
  if (!e.Done() || !r.Done() || info.signature_algorithms.empty()) return Malformed("CertificateRequest");
  return info;
}

Bytes BuildCertificateRequest(const std::vector<uint16_t>& schemes) {
  Bytes body;
  WireWriter w(body);
  w.U8(0);  // empty context
  size_t exts = w.Open(2);
  w.U16(ext::kSignatureAlgorithms);
  size_t m = w.Open(2);
  size_t list = w.Open(2);
  for (uint16_t s : schemes) w.U16(s);
  w.Close(list, 2);
  w.Close(m, 2);
  w.Close(exts, 2);
  return HandshakeMessage(HandshakeType::kCertificateRequest, body);
}

// An empty certificate list yields an empty chain, not an error, so the caller decides whether a
// peer may go without a certificate. The context must equal `expected_context`, which ties an
// answer to its request.
Result<std::vector<Bytes>> ParseCertificate(ByteView body, ByteView expected_context) {
  WireReader r(body);
  ByteView ctx = r.Prefixed(1);
  WireReader list(r.Prefixed(3));
  std::vector<Bytes> chain;
  while (list.Ok() && !list.Empty()) {
    ByteView der = list.Prefixed(3);
    list.Prefixed(2);  // per-certificate extensions (OCSP, SCT): not used
    if (der.empty()) return Malformed("Certificate");
    chain.emplace_back(der.begin(), der.end());
  }
  if (!list.Done() || !r.Done()) return Malformed("Certificate");
  if (!EqualBytes(ctx, expected_context)) return Error::New("tls: certificate request context mismatch");
  return chain;
}

Bytes BuildCertificate(ByteView context, const std::vector<Bytes>& chain) {
  Bytes body;
  WireWriter w(body);
  w.Prefixed(1, context);
  size_t list = w.Open(3);
  for (const auto& der : chain) {
    w.Prefixed(3, der);
    // Each entry carries its own extension block, written here as a zero length.
    w.U16(0);
  }
  w.Close(list, 3);
  return HandshakeMessage(HandshakeType::kCertificate, body);
}

Result<Bytes> DecompressCertificate(ByteView body, const std::vector<uint16_t>& offered) {
  constexpr uint16_t kZlib = 1;
  constexpr uint16_t kBrotli = 2;
  WireReader r(body);
  uint16_t algorithm = r.U16();
  size_t length = r.U24();
  ByteView compressed = r.Prefixed(3);
  // `length` is the peer's claim and can reach 16 MiB in 24 bits, so it is capped at kMaxMessage
  // before the output is allocated.
  if (!r.Done() || compressed.empty() || length == 0 || length > HandshakeBuffer::kMaxMessage) {
    return Malformed("CompressedCertificate");
  }
  // Being decodable is not enough: the peer may use just an algorithm that our hello offered.
  if ((algorithm != kZlib && algorithm != kBrotli) ||
      std::find(offered.begin(), offered.end(), algorithm) == offered.end()) {
    return Error::Format("tls: certificate compressed with algorithm {} that we cannot decode", algorithm);
  }
  // The stated length bounds the output: a stream that would run past it fails both decoders.
  Bytes out(length);
  bool ok = false;
  if (algorithm == kZlib) {
    // out_len goes in as the capacity and comes back as the bytes written. A stream that ends
    // early still returns Z_OK, so the size comparison is what catches it.
    uLongf out_len = length;
    ok = uncompress(out.data(), &out_len, compressed.data(), compressed.size()) == Z_OK && out_len == length;
  } else {
    size_t out_len = length;
    ok = BrotliDecoderDecompress(compressed.size(), compressed.data(), &out_len, out.data()) ==
             BROTLI_DECODER_RESULT_SUCCESS &&
         out_len == length;
  }
  if (!ok) return Error::New("tls: the compressed certificate does not decompress to its stated length");
  return out;
}

Result<CertificateVerifyInfo> ParseCertificateVerify(ByteView body) {
  WireReader r(body);
  CertificateVerifyInfo info;
  info.scheme = r.U16();
  info.signature = r.Prefixed(2);
  if (!r.Done() || info.signature.empty()) return Malformed("CertificateVerify");
  return info;
}

Bytes BuildCertificateVerify(uint16_t scheme, ByteView signature) {
  Bytes body;
  WireWriter w(body);
  w.U16(scheme);
  w.Prefixed(2, signature);
  return HandshakeMessage(HandshakeType::kCertificateVerify, body);
}

// The label differs by role, so a server's signature cannot pass for a client's. With a 32-byte
// hash the result is 64 + 33 + 1 + 32 = 130 bytes.
Bytes SignedContent(bool server, ByteView transcript_hash) {
  Bytes out(64, 0x20);
  std::string_view label = server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  out.insert(out.end(), label.begin(), label.end());
  out.push_back(0);
  out.insert(out.end(), transcript_hash.begin(), transcript_hash.end());
  return out;
}

Result<NewSessionTicketInfo> ParseNewSessionTicket(ByteView body) {
  WireReader r(body);
  NewSessionTicketInfo t;
  // The two halves are read in separate statements because the operands of | have no fixed
  // evaluation order. Halves 0x0000 and 0x1c20 give 7200 seconds.
  t.lifetime = static_cast<uint32_t>(r.U16()) << 16;
  t.lifetime |= r.U16();
  t.age_add = static_cast<uint32_t>(r.U16()) << 16;
  t.age_add |= r.U16();
  ByteView nonce = r.Prefixed(1);
  ByteView ticket = r.Prefixed(2);
  WireReader e(r.Prefixed(2));
  while (e.Ok() && !e.Empty()) {
    uint16_t type = e.U16();
    WireReader d(e.Prefixed(2));
    if (type == ext::kEarlyData) {
      t.max_early_data = static_cast<uint32_t>(d.U16()) << 16;
      t.max_early_data |= d.U16();
    } else {
      d.Take(d.Remaining());
    }
    if (!d.Done()) return Malformed("NewSessionTicket");
  }
  // The nonce may be empty but the ticket may not. max_early_data stays 0 when its extension is
  // absent.
  if (!e.Done() || !r.Done() || ticket.empty()) return Malformed("NewSessionTicket");
  t.nonce.assign(nonce.begin(), nonce.end());
  t.ticket.assign(ticket.begin(), ticket.end());
  return t;
}

Bytes BuildNewSessionTicket(const NewSessionTicketInfo& t) {
  Bytes body;
  WireWriter w(body);
  w.U16(static_cast<uint16_t>(t.lifetime >> 16));
  w.U16(static_cast<uint16_t>(t.lifetime));
  w.U16(static_cast<uint16_t>(t.age_add >> 16));
  w.U16(static_cast<uint16_t>(t.age_add));
  w.Prefixed(1, t.nonce);
  w.Prefixed(2, t.ticket);
  // The extension block is empty, so t.max_early_data is not sent and a peer reads the ticket as
  // allowing no early data.
  w.U16(0);
  return HandshakeMessage(HandshakeType::kNewSessionTicket, body);
}

Result<bool> ParseKeyUpdate(ByteView body) {
  // Only 0 and 1 are defined values; anything else is an error and not treated as true.
  if (body.size() != 1 || body[0] > 1) return Malformed("KeyUpdate");
  return body[0] == 1;
}

}  // namespace ferrox::component::tls::engine
