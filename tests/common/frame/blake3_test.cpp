/*
 * Checks the BLAKE3 hasher against fixed digests, against itself, and against the b3sum program.
 * HashHex carries most cases: it feeds a prepared hasher one input and returns the output as hex,
 * so plain, keyed and derive-key hashers share one path. The self-check varies how input is split
 * and how much output is asked for, neither of which may change the leading bytes. The b3sum
 * comparison passes input and key through temporary files.
 */
#include "common/frame/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/hex_bytes.hpp"
#include "support/peer_process.hpp"

namespace ferrox::common::frame {
namespace {

using test::HexBytes;
using test::HexText;

// The input pattern of the published test vectors: byte i is i mod 251.
std::vector<std::byte> PatternInput(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>(i % 251);
  return v;
}

// The hasher comes by value, so the caller picks the mode by the object it passes and its own copy
// is not advanced.
std::string HashHex(Blake3 h, std::span<const std::byte> data, size_t out_len) {
  h.Update(data);
  std::vector<std::byte> out(out_len);
  h.Finalize(out);
  return HexText(out);
}

TEST(Blake3, PublishedAndProtocolVectors) {
  // The empty input and "abc" as the paper's reference implementation gives them.
  EXPECT_EQ(HashHex(Blake3(), {}, 32), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(HashHex(Blake3(), std::as_bytes(std::span(std::string_view("abc"))), 32),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // Session subkeys of the Shadowsocks 2022 key schedule (derive_key over key || salt).
  std::vector<std::byte> material = HexBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The output is 32 bytes in both cases, while the material is 16 + 16 bytes here and 32 + 32 in
  // the second.
  std::array<std::byte, 32> out;
  Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  EXPECT_EQ(HexText(out), "bc32fb8d5205f7b84f9691dfb9f04ff344ce477c416be1d79c419b9e2c04c3e9");
  material = HexBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                      "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
  Blake3DeriveKey("shadowsocks 2022 session subkey", material, out);
  EXPECT_EQ(HexText(out), "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda");
}

TEST(Blake3, OutputIsPrefixConsistentAndUpdateSplitsFreely) {
  const auto input = PatternInput(5121);
  // 5121 bytes are five full 1024-byte chunks and one byte more; 200 output bytes run past three
  // 64-byte blocks.
  const std::string whole = HashHex(Blake3(), input, 200);
  EXPECT_EQ(HashHex(Blake3(), input, 32), whole.substr(0, 64));
  // Piece sizes sit on and beside the 64-byte block and the 1024-byte chunk, where buffered input
  // is most easily mishandled.
  for (size_t piece : {1, 63, 64, 65, 1000, 1024, 1025}) {
    Blake3 h;
    for (size_t off = 0; off < input.size(); off += piece) {
      h.Update(std::span(input).subspan(off, std::min(piece, input.size() - off)));
    }
    std::vector<std::byte> out(200);
    h.Finalize(out);
    EXPECT_EQ(HexText(out), whole) << "pieces of " << piece;
  }
}

// Debian's b3sum as the oracle, over the chunk and tree boundaries, in all three modes and with
// output longer than one block.
TEST(Blake3, AgreesWithB3sum) {
  FERROX_REQUIRE_PROGRAM("b3sum");
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/blake3_input";
  const std::string key_file = dir + "/blake3_key";
  const std::string_view key_text = "whats the Elephant doing in here";
  ASSERT_EQ(key_text.size(), 32u);
  // The temporary stream closes at the end of this statement, so the key is on disk before b3sum
  // reads it.
  std::ofstream(key_file, std::ios::binary) << key_text;
  const auto key = std::as_bytes(std::span<const char, 32>(key_text.data(), 32));
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  for (size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 3073, 4096, 4097, 5120, 5121, 8193,
                   16384, 31744, 102400}) {
    const auto input = PatternInput(n);
    {
      // The inner scope closes the file before the oracle runs; without that, b3sum could see a
      // short input.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    }
    auto oracle = [&](const std::string& mode) {
      // 131 bytes are two 64-byte blocks and 3 bytes of a third. The file name follows the mode,
      // and the shell still takes it as an argument after a redirection.
      auto r = test::Shell("b3sum --no-names --length 131 " + mode + " " + file);
      EXPECT_EQ(r.status, 0);
      return r.out.substr(0, r.out.find('\n'));
    };
    EXPECT_EQ(HashHex(Blake3(), input, 131), oracle("")) << "hash of " << n;
    // b3sum takes the key from standard input, which is why the data has to come from a named
    // file.
    EXPECT_EQ(HashHex(Blake3(key), input, 131), oracle("--keyed < " + key_file)) << "keyed of " << n;
    EXPECT_EQ(HashHex(Blake3::DeriveKey(context), input, 131), oracle("--derive-key '" + context + "'"))
        << "derive_key of " << n;
  }
  std::remove(file.c_str());
  std::remove(key_file.c_str());
}

}  // namespace
}  // namespace ferrox::common::frame
