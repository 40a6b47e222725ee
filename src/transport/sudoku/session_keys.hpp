// The key schedule: the shared seed gives pre-shared directional bases for the hellos; the X25519
// secret and the client's nonce give the session bases the record layer is rekeyed with. c2s keys
// protect the client-to-server direction, s2c the other; every key is 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "transport/sudoku/kip.hpp"
#include "transport/sudoku/obfs/sudoku/table.hpp"

namespace ferrox::transport::sudoku {

using BaseKey = std::array<uint8_t, 32>;

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);
// HMAC-SHA256.
std::array<uint8_t, 32> Hmac(std::span<const uint8_t> key, std::span<const uint8_t> data);
struct DirectionalBases {
  BaseKey c2s{};
  BaseKey s2c{};
};

// The first 8 bytes of SHA-256 of the key material: the trimmed key text, decoded when it is
// valid, non-empty hex; all zero for a blank key.
std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key);

DirectionalBases DerivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       std::span<const uint8_t, 16> nonce);

struct X25519KeyPair {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
};
X25519KeyPair GenerateX25519();
Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>& priv,
                                                   std::span<const uint8_t> peer_pub);

// The table the server goes on with once the hello is known: the probed one unless the hello's
// hint names another candidate, which is allowed only when both are ASCII tables (their uplinks
// decode alike).
Result<obfs::sudoku::TablePtr> ResolveClientHelloTable(const obfs::sudoku::TablePtr& probed,
                                                       std::span<const obfs::sudoku::TablePtr> candidates,
                                                       const KIPClientHello& hello);

}  // namespace ferrox::transport::sudoku
