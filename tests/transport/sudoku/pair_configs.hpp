// The client and server configurations of our Sudoku pair in the transport tests: a key pair
// (the client holds the private key, the server its public point) and tables built for both ends.
#pragma once

#include <gtest/gtest.h>

#include "common/net/read_full.hpp"
#include "transport/sudoku/config.hpp"
#include "transport/sudoku/crypto/ed25519.hpp"

namespace ferrox::transport::sudoku::pair_test {

// A private key (the smallest scalar whose bytes are not also a point encoding, which would make
// it a public key) and its public point: the client holds one, the server the other.
inline std::string PrivateKey(uint8_t from = 2) {
  for (uint8_t s = from;; ++s) {
    std::array<uint8_t, 32> raw{};
    raw[0] = s;
    if (!crypto::CanonicalPoint(raw)) return fmt::format("{:02x}", s) + std::string(62, '0');
  }
}
inline const std::string kPrivate = PrivateKey();

inline std::string PublicKey() { return crypto::EncodePoint(*crypto::RecoverPublicKey(kPrivate)); }

struct PairSetup {
  std::string name;
  std::string type;
  std::vector<std::string> client_patterns, server_patterns;
  bool pure = true;
  std::string method = "chacha20-poly1305";
};

inline std::pair<ProtocolConfig, ProtocolConfig> Configs(const PairSetup& s) {
  ProtocolConfig client, server;
  client.key = kPrivate;
  server.key = PublicKey();
  auto ct = *NewTablesWithCustomPatterns(ClientAEADSeed(client.key), s.type, "", s.client_patterns);
  auto st = *NewServerTablesWithCustomPatterns(ServerAEADSeed(server.key), s.type, "", s.server_patterns);
  for (auto [cfg, tables] : {std::pair{&client, ct}, {&server, st}}) {
    if (tables.size() == 1) {
      cfg->table = tables[0];
    } else {
      cfg->tables = tables;
    }
    cfg->enable_pure_downlink = s.pure;
    cfg->aead_method = s.method;
    cfg->padding_min = 5;
    cfg->padding_max = 25;
  }
  return {client, server};
}

inline std::string Payload(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + salt + i / 251);
  return s;
}

inline Task<std::string> ReadN(common::net::Conn& c, size_t n) {
  std::string out(n, '\0');
  IoResult r = co_await common::net::ReadFull(c, std::span(reinterpret_cast<std::byte*>(out.data()), n));
  EXPECT_FALSE(r.err) << r.err.Message();
  co_return out;
}

}  // namespace ferrox::transport::sudoku::pair_test
