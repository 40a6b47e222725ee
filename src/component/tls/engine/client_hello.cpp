/*
 * Renders and parses TLS ClientHello messages. DrawPerConnection puts one connection's random
 * choices into a HelloInput, and BuildClientHello then turns that and the recipe into bytes, so
 * the draw comes first. The builder itself draws nothing, which lets a second hello repeat the
 * GREASE values and order of the first. Extensions are rendered into a buffer of their own,
 * because their total size decides the padding. ParseClientHello goes the other way and hands each
 * extension to ReadExtension, which fills a ClientHelloInfo.
 */
#include "component/tls/engine/client_hello.hpp"

#include <algorithm>

#include "common/net/inet.hpp"
#include "component/tls/engine/wire.hpp"

namespace ferrox::component::tls::engine {

namespace hello_detail {

constexpr uint8_t kHandshakeClientHello = 1;

// Keeps the random high nibble, sets the low one to a and repeats the byte, which gives one of the
// sixteen reserved GREASE values: a draw of 0x3c becomes 0x3a, then 0x3a3a.
uint16_t RandomGrease() {
  uint8_t b = 0;
  RandomBytes({&b, 1});
  uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

// A uniform draw below `n` from the system generator.
size_t RandomBelow(size_t n) {
  uint64_t r = 0;
  RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
  return static_cast<size_t>(r % n);
}

bool IsIPLiteral(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

uint16_t Resolve(uint16_t v, uint16_t grease) { return v == ext::kGrease ? grease : v; }

void PutU16List(WireWriter& w, int width, const std::vector<uint16_t>& list, uint16_t grease) {
  size_t m = w.Open(width);
  for (uint16_t v : list) w.U16(Resolve(v, grease));
  w.Close(m, width);
}

void PutAlpn(WireWriter& w, const std::vector<std::string>& protos) {
  size_t m = w.Open(2);
  for (const auto& p : protos) w.Prefixed(1, View(p));
  w.Close(m, 2);
}

// Writes the body of extension `type`; false when the extension is left out of this hello.
bool PutBody(uint16_t type, const Recipe& r, const HelloInput& in, const std::vector<std::string>& alpn, WireWriter& w) {
  const auto& g = in.grease;
  // PutExtension has already written the type and opened the length, so the cases write the body
  // alone. Returning true without writing sends an empty extension, while false removes it
  // altogether.
  switch (type) {
    case ext::kGrease:
      return true;
    case ext::kGreaseLast:
      w.U8(0);
      return true;
    case ext::kServerName: {
      if (in.server_name.empty() || IsIPLiteral(in.server_name)) return false;
      size_t m = w.Open(2);
      w.U8(0);
      w.Prefixed(2, View(in.server_name));
      w.Close(m, 2);
      return true;
    }
    case ext::kStatusRequest:
      w.Put(std::array<uint8_t, 5>{1, 0, 0, 0, 0});
      return true;
    case ext::kSupportedGroups:
      PutU16List(w, 2, r.groups, g.group);
      return true;
    case ext::kEcPointFormats:
      w.Put(std::array<uint8_t, 2>{1, 0});
      return true;
    case ext::kSignatureAlgorithms:
      PutU16List(w, 2, r.signature_algorithms, g.group);
      return true;
    case ext::kAlpn:
      if (alpn.empty()) return false;
      PutAlpn(w, alpn);
      return true;
    case ext::kSct:
    case ext::kExtendedMasterSecret:
    case ext::kSessionTicket:
      return true;
    case ext::kCompressCertificate: {
      size_t m = w.Open(1);
      for (uint16_t a : r.cert_compression) w.U16(a);
      w.Close(m, 1);
      return true;
    }
    case ext::kRecordSizeLimit:
      w.U16(0x4001);
      return true;
    case ext::kDelegatedCredentials:
      PutU16List(w, 2, r.delegated_credentials, g.group);
      return true;
    case ext::kSupportedVersions:
      PutU16List(w, 1, r.versions, g.version);
      return true;
    case ext::kPskKeyExchangeModes:
      w.Put(std::array<uint8_t, 2>{1, 1});  // psk_dhe_ke
      return true;
    case ext::kKeyShare: {
      size_t m = w.Open(2);
      // Shares follow the recipe's order, not that of `in.key_shares`. A group without a matching
      // share writes nothing, and a share whose group the recipe does not list is not sent.
      for (uint16_t group : r.key_share_groups) {
        if (group == ext::kGrease) {
          w.U16(g.group);
          // The group is the same value that supported_groups carries for GREASE. The key is one
          // byte long because a key share may not be empty.
          w.Prefixed(2, std::array<uint8_t, 1>{0});
          continue;
        }
        for (const auto& s : in.key_shares) {
          if (s.group != group) continue;
          w.U16(s.group);
          w.Prefixed(2, s.key);
        }
      }
      w.Close(m, 2);
      return true;
    }
    case ext::kAlpsOld:
    case ext::kAlpsNew:
      PutAlpn(w, {"h2"});
      return true;
    case ext::kEncryptedClientHello:
      if (in.ech_grease.empty()) return false;
      w.Put(in.ech_grease);
      return true;
    case ext::kRenegotiationInfo:
      w.U8(0);
      return true;
    case ext::kCookie:
      if (in.cookie.empty()) return false;
      w.Prefixed(2, in.cookie);
      return true;
    case ext::kQuicTransportParameters:
      w.Put(in.quic_transport_params);
      return true;
    default:
      return false;
  }
}

void PutExtension(uint16_t type, const Recipe& r, const HelloInput& in, const std::vector<std::string>& alpn, Bytes& out) {
  WireWriter w(out);
  const size_t start = out.size();
  // Only the number on the wire changes. `type` stays the placeholder, since PutBody tells the
  // empty GREASE body from the one-byte one by it.
  uint16_t wire_type = type == ext::kGrease ? in.grease.ext_first : type == ext::kGreaseLast ? in.grease.ext_last : type;
  w.U16(wire_type);
  size_t m = w.Open(2);
  if (!PutBody(type, r, in, alpn, w)) {
    // Type and length are already in `out`, so cutting back to `start` removes them and keeps the
    // earlier extensions.
    out.resize(start);
    return;
  }
  w.Close(m, 2);
}

}  // namespace hello_detail

using namespace hello_detail;

void DrawPerConnection(const Recipe& recipe, HelloInput& in) {
  in.grease.cipher = RandomGrease();
  in.grease.ext_first = RandomGrease();
  // A hello may not repeat an extension type, and ParseClientHello rejects one that does, so these
  // two must differ. The other values go into separate lists and may coincide.
  do {
    in.grease.ext_last = RandomGrease();
  } while (in.grease.ext_last == in.grease.ext_first);
  in.grease.group = RandomGrease();
  in.grease.version = RandomGrease();
  in.order = recipe.extensions;
  if (recipe.shuffle) {
    // Everything but the GREASE extensions moves; they keep their places at the ends.
    std::vector<size_t> slots;
    for (size_t i = 0; i < in.order.size(); ++i) {
      if (in.order[i] != ext::kGrease && in.order[i] != ext::kGreaseLast) slots.push_back(i);
    }
    // Fisher-Yates over the movable positions. With slots {1, 2, 4}, i runs 3 then 2: position 4
    // is settled first, then 2, and positions 0 and 3 are not touched.
    for (size_t i = slots.size(); i > 1; --i) std::swap(in.order[slots[i - 1]], in.order[slots[RandomBelow(i)]]);
  }
  // Clears the bytes of an earlier draw. While this stays empty, PutBody leaves the extension out.
  in.ech_grease.clear();
  if (recipe.ech_grease != EchGrease::kNone &&
      std::find(in.order.begin(), in.order.end(), ext::kEncryptedClientHello) != in.order.end()) {
    WireWriter w(in.ech_grease);
    uint8_t config_id = 0;
    RandomBytes({&config_id, 1});
    bool chrome = recipe.ech_grease == EchGrease::kChrome;
    w.U8(0);  // outer
    w.U16(1);  // HKDF-SHA256
    // The AEAD id: 1 is AES-128-GCM, 3 is ChaCha20-Poly1305. The Chrome form is fixed to 1, the
    // other picks either with equal chance.
    w.U16(chrome || RandomBelow(2) == 0 ? 1 : 3);
    w.U8(config_id);
    Bytes enc(32);
    RandomBytes(enc);
    w.Prefixed(2, enc);
    Bytes payload(chrome ? 144 + 32 * RandomBelow(4) : 239);
    RandomBytes(payload);
    w.Prefixed(2, payload);
  }
}

BuiltHello BuildClientHello(const Recipe& r, const HelloInput& in) {
  const std::vector<std::string>& alpn = r.alpn ? *r.alpn : in.alpn;
  Bytes exts;
  for (uint16_t type : in.order.empty() ? r.extensions : in.order) PutExtension(type, r, in, alpn, exts);
  // A cookie goes after the listed extensions, and PutBody drops it when there is none. A recipe
  // must not list it as well, or it would be sent twice.
  PutExtension(ext::kCookie, r, in, alpn, exts);

  Bytes msg;
  WireWriter w(msg);
  w.U8(kHandshakeClientHello);
  size_t mlen = w.Open(3);
  w.U16(0x0303);
  w.Put(in.random);
  w.Prefixed(1, in.session_id);
  PutU16List(w, 2, r.cipher_suites, in.grease.cipher);
  w.Put(std::array<uint8_t, 2>{1, 0});

  // The PSK extension's size, needed before it is written: the padding rule counts it.
  size_t psk_size = 0;
  if (!in.psks.empty()) {
    // Extension type and length, then the two list lengths. One PSK with a 100-byte identity and a
    // 32-byte binder makes 8 + 106 + 33 = 147. This sum must stay in step with the writes below.
    psk_size = 4 + 2 + 2;
    for (const auto& p : in.psks) psk_size += 2 + p.identity.size() + 4 + 1 + p.binder_size;
  }
  size_t length = msg.size() + 2 + exts.size() + psk_size;
  if (r.pad && length >= 256 && length < 512) {
    // The padding extension has a 4-byte header of its own: a length of 300 gets 208 zero bytes
    // and ends at 512. From 508 on that no longer fits, so one byte is sent and the hello passes
    // 512, as 510 becomes 515.
    size_t pad = length + 4 < 512 ? 512 - length - 4 : 1;
    WireWriter e(exts);
    e.U16(ext::kPadding);
    e.Prefixed(2, Bytes(pad, 0));
  }
  BuiltHello built;
  size_t elen = w.Open(2);
  w.Put(exts);
  if (!in.psks.empty()) {
    w.U16(ext::kPreSharedKey);
    size_t m = w.Open(2);
    size_t ids = w.Open(2);
    for (const auto& p : in.psks) {
      w.Prefixed(2, p.identity);
      w.U16(static_cast<uint16_t>(p.obfuscated_age >> 16));
      w.U16(static_cast<uint16_t>(p.obfuscated_age));
    }
    w.Close(ids, 2);
    // A binder is a MAC over the hello up to this offset, so it cannot be computed yet. Zeros of
    // the final size hold its place, which makes the length fields before it final too.
    built.binders_offset = msg.size();
    size_t binders = w.Open(2);
    for (const auto& p : in.psks) w.Prefixed(1, Bytes(p.binder_size, 0));
    w.Close(binders, 2);
    w.Close(m, 2);
  }
  w.Close(elen, 2);
  w.Close(mlen, 3);
  built.message = std::move(msg);
  return built;
}

const ClientHelloInfo::Extension* ClientHelloInfo::Find(uint16_t type) const {
  for (const auto& e : extensions) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

namespace hello_detail {

// Reads the body of one known extension into `info`; false when it is malformed.
bool ReadExtension(uint16_t type, ByteView data, ClientHelloInfo& info, size_t body_offset) {
  // Every case below requires its data to be used up to the last byte, so trailing bytes make the
  // hello malformed.
  WireReader r(data);
  switch (type) {
    case ext::kServerName: {
      WireReader list(r.Prefixed(2));
      while (list.Ok() && !list.Empty()) {
        uint8_t kind = list.U8();
        ByteView name = list.Prefixed(2);
        if (kind == 0 && info.server_name.empty()) info.server_name.assign(name.begin(), name.end());
      }
      return list.Done() && r.Done();
    }
    case ext::kAlpn: {
      WireReader list(r.Prefixed(2));
      while (list.Ok() && !list.Empty()) {
        ByteView p = list.Prefixed(1);
        if (p.empty()) return false;
        info.alpn.emplace_back(p.begin(), p.end());
      }
      return list.Done() && r.Done();
    }
    case ext::kSupportedGroups:
      info.groups = r.U16List(2);
      return r.Done();
    case ext::kEcPointFormats: {
      ByteView p = r.Prefixed(1);
      info.point_formats.assign(p.begin(), p.end());
      return r.Done();
    }
    case ext::kSignatureAlgorithms:
      info.signature_algorithms = r.U16List(2);
      return r.Done();
    case ext::kSupportedVersions:
      info.versions = r.U16List(1);
      return r.Done();
    case ext::kKeyShare: {
      WireReader list(r.Prefixed(2));
      while (list.Ok() && !list.Empty()) {
        uint16_t group = list.U16();
        ByteView key = list.Prefixed(2);
        info.key_shares.push_back({group, Bytes(key.begin(), key.end())});
      }
      return list.Done() && r.Done();
    }
    case ext::kPskKeyExchangeModes: {
      ByteView m = r.Prefixed(1);
      info.psk_modes.assign(m.begin(), m.end());
      return r.Done();
    }
    case ext::kCookie: {
      ByteView c = r.Prefixed(2);
      info.cookie.assign(c.begin(), c.end());
      return r.Done() && !c.empty();
    }
    case ext::kEarlyData:
      info.early_data = true;
      return r.Done();
    case ext::kPreSharedKey: {
      WireReader ids(r.Prefixed(2));
      while (ids.Ok() && !ids.Empty()) {
        ByteView id = ids.Prefixed(2);
        uint32_t age = static_cast<uint32_t>(ids.U16()) << 16;
        age |= ids.U16();
        info.psk_identities.push_back({Bytes(id.begin(), id.end()), age});
      }
      // The reader stands just behind the identities, at the length of the binders list.
      // BuiltHello's offset marks the same place but counts the 4-byte handshake header.
      info.binders_offset = body_offset + r.Position();
      WireReader binders(r.Prefixed(2));
      while (binders.Ok() && !binders.Empty()) {
        ByteView b = binders.Prefixed(1);
        // A binder is as long as its hash, and 32 bytes is the shortest in TLS 1.3.
        if (b.size() < 32) return false;
        info.psk_binders.emplace_back(b.begin(), b.end());
      }
      return ids.Done() && binders.Done() && r.Done() && !info.psk_identities.empty() &&
             info.psk_identities.size() == info.psk_binders.size();
    }
    default:
      // Unknown types are accepted, and their raw bytes remain available through Find.
      return true;
  }
}

}  // namespace hello_detail

Result<ClientHelloInfo> ParseClientHello(ByteView body) {
  static const Error kMalformed = Error::Sentinel("tls: malformed ClientHello");
  ClientHelloInfo info;
  WireReader r(body);
  info.legacy_version = r.U16();
  info.random = r.Take(32);
  info.session_id = r.Prefixed(1);
  info.cipher_suites = r.U16List(2);
  ByteView compression = r.Prefixed(1);
  // The reads above are checked together here. TLS limits the session id to 32 bytes and requires
  // at least one compression method.
  if (!r.Ok() || info.session_id.size() > 32 || compression.empty()) return kMalformed;
  if (r.Empty()) return info;  // no extensions at all: an old client
  ByteView exts = r.Prefixed(2);
  if (!r.Done()) return kMalformed;
  const size_t exts_offset = body.size() - exts.size();
  WireReader e(exts);
  while (e.Ok() && !e.Empty()) {
    uint16_t type = e.U16();
    // The reader is past the type, and 2 more bytes hold the length. With exts_offset 50, the
    // first extension's data starts at 50 + 2 + 2 = 54.
    size_t data_offset = exts_offset + e.Position() + 2;
    ByteView data = e.Prefixed(2);
    if (!e.Ok()) return kMalformed;
    for (const auto& seen : info.extensions) {
      if (seen.type == type) return Error::New("tls: ClientHello repeats an extension");
    }
    // pre_shared_key must come last: its binders cover everything before them.
    if (!info.extensions.empty() && info.extensions.back().type == ext::kPreSharedKey) return kMalformed;
    info.extensions.push_back({type, data});
    if (!ReadExtension(type, data, info, data_offset)) return kMalformed;
  }
  if (!e.Done()) return kMalformed;
  return info;
}

}  // namespace ferrox::component::tls::engine
