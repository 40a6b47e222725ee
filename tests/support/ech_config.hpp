// ECH material for tests: an ECHConfig of the X25519 KEM, a list of them, and the "ECH KEYS" PEM
// a server loads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "component/ca/x509.hpp"
#include "component/tls/engine/wire.hpp"

namespace ferrox::test {

// (kdf, aead) pairs; `extension`, when set, is added empty.
inline std::vector<uint8_t> EchConfigBytes(uint8_t config_id, std::span<const uint8_t> public_key,
                                           std::vector<std::pair<uint16_t, uint16_t>> suites,
                                           std::string_view public_name, uint16_t extension = 0) {
  using component::tls::engine::WireWriter;
  std::vector<uint8_t> contents;
  WireWriter w(contents);
  w.U8(config_id);
  w.U16(0x0020);
  w.Prefixed(2, public_key);
  size_t m = w.Open(2);
  for (auto [kdf, aead] : suites) {
    w.U16(kdf);
    w.U16(aead);
  }
  w.Close(m, 2);
  w.U8(32);  // maximum_name_length
  w.Prefixed(1, component::tls::engine::View(public_name));
  size_t e = w.Open(2);
  if (extension) {
    w.U16(extension);
    w.U16(0);
  }
  w.Close(e, 2);
  std::vector<uint8_t> out;
  WireWriter o(out);
  o.U16(0xfe0d);
  o.Prefixed(2, contents);
  return out;
}

inline std::vector<uint8_t> EchConfigListOf(std::initializer_list<std::span<const uint8_t>> configs) {
  std::vector<uint8_t> out;
  component::tls::engine::WireWriter w(out);
  size_t m = w.Open(2);
  for (auto c : configs) w.Put(c);
  w.Close(m, 2);
  return out;
}

inline std::string EchKeysPem(std::span<const uint8_t> private_key, std::span<const uint8_t> config) {
  std::vector<uint8_t> content;
  component::tls::engine::WireWriter w(content);
  w.Prefixed(2, private_key);
  w.Prefixed(2, config);
  return component::ca::EncodePem("ECH KEYS", content);
}

}  // namespace ferrox::test
