// Builds what sniffers read, from the protocols' own layouts: TLS ClientHellos and QUIC client
// Initial packets sealed with the Initial keys (RFC 9001, section 5 and Appendix A). Header-only,
// shared by the tests, the benchmark and the fuzz corpus writer.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "component/sniffer/quic_initial.hpp"

namespace ferrox::testing::hello {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v & 0xffff);
}
inline void PutVarint(Bytes& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    Put16(b, 0x4000 | v);
  } else {
    Put16(b, 0x8000 | (v >> 16));
    Put16(b, v & 0xffff);
  }
}

// A TLS 1.3 ClientHello handshake message naming `sni` (none when empty), with a padding
// extension of `padding` bytes to make it as long as a test needs.
inline Bytes ClientHello(const std::string& sni, size_t padding = 0) {
  Bytes ext;
  if (!sni.empty()) {
    Put16(ext, 0);  // server_name
    Put16(ext, sni.size() + 5);
    Put16(ext, sni.size() + 3);
    ext.push_back(0);  // host_name
    Put16(ext, sni.size());
    ext.insert(ext.end(), sni.begin(), sni.end());
  }
  Put16(ext, 43);  // supported_versions: TLS 1.3
  Put16(ext, 3);
  ext.push_back(2);
  Put16(ext, 0x0304);
  if (padding) {
    Put16(ext, 21);
    Put16(ext, padding);
    ext.insert(ext.end(), padding, 0);
  }
  Bytes body;
  Put16(body, 0x0303);
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(32);                 // session id
  body.insert(body.end(), 32, 0x22);
  Put16(body, 4);
  Put16(body, 0x1301);
  Put16(body, 0x1302);
  body.push_back(1);
  body.push_back(0);
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg{1};
  Put24(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The handshake message in one TLS record.
inline Bytes TlsRecord(const Bytes& message) {
  Bytes r{22, 3, 1};
  Put16(r, message.size());
  r.insert(r.end(), message.begin(), message.end());
  return r;
}

inline Bytes CryptoFrame(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f{0x06};
  PutVarint(f, offset);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct InitialSpec {
  uint32_t version = component::sniffer::quic::kVersion1;
  Bytes dcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  Bytes scid = {0x01, 0x02, 0x03, 0x04};
  uint32_t packet_number = 2;
  size_t pn_len = 4;
  uint8_t type = 0;      // 0 Initial, 1 0-RTT, 2 Handshake
  size_t min_size = 1200;  // clients pad Initial datagrams to at least this
};

// One client long-header packet carrying `frames`, protected with the client Initial keys of its
// version and connection id, padded to the size QUIC requires of a client's Initial datagram.
inline Bytes SealInitial(const InitialSpec& spec, Bytes frames) {
  const auto keys = component::sniffer::quic::ClientInitialKeys(spec.version, spec.dcid);
  Bytes header{static_cast<uint8_t>(0xc0 | spec.type << 4 | (spec.pn_len - 1))};
  for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<uint8_t>(spec.version >> shift));
  header.push_back(static_cast<uint8_t>(spec.dcid.size()));
  header.insert(header.end(), spec.dcid.begin(), spec.dcid.end());
  header.push_back(static_cast<uint8_t>(spec.scid.size()));
  header.insert(header.end(), spec.scid.begin(), spec.scid.end());
  if (spec.type == 0) PutVarint(header, 0);  // no token
  const size_t fixed = header.size() + 2 + spec.pn_len + 16;
  if (fixed + frames.size() < spec.min_size) frames.resize(spec.min_size - fixed, 0);  // PADDING frames
  if (frames.size() + spec.pn_len < 4) frames.resize(4, 0);  // room for the header-protection sample
  Put16(header, 0x4000 | (spec.pn_len + frames.size() + 16));
  const size_t pn_offset = header.size();
  for (size_t i = 0; i < spec.pn_len; ++i) {
    header.push_back(static_cast<uint8_t>(spec.packet_number >> (8 * (spec.pn_len - 1 - i))));
  }
  std::array<uint8_t, 12> nonce = keys.iv;
  for (size_t i = 0; i < spec.pn_len; ++i) nonce[12 - spec.pn_len + i] ^= header[pn_offset + i];

  Bytes packet = header;
  packet.resize(header.size() + frames.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, keys.key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_EncryptUpdate(ctx, packet.data() + header.size(), &n, frames.data(), static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(ctx, packet.data() + header.size() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, packet.data() + header.size() + frames.size());
  EVP_CIPHER_CTX_free(ctx);

  std::array<uint8_t, 16> mask{};
  ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, keys.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, mask.data(), &n, packet.data() + pn_offset + 4, 16);
  EVP_CIPHER_CTX_free(ctx);
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < spec.pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

}  // namespace ferrox::testing::hello
