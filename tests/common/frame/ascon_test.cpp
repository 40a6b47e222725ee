#include "common/frame/ascon.hpp"

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"

namespace ferrox::common::frame {
namespace {

using test::HexBytes;
using test::HexText;

std::vector<std::byte> Seq(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i);
  return v;
}

// The first entries of the published known-answer files: key and nonce 00..0f, plaintext and
// associated data the first bytes of 00 01 02 ….
TEST(Ascon, KnownAnswers) {
  struct Case {
    bool a;
    size_t pt, ad;
    const char* ct_and_tag;
  };
  const Case cases[] = {
      {false, 0, 0, "e355159f292911f794cb1432a0103a8a"},
      {true, 0, 0, "7a834e6f09210957067b10fd831f0078"},
      {false, 0, 1, "944df887cd4901614c5dedbc42fc0da0"},
  };
  for (const auto& c : cases) {
    auto aead = NewAscon128(Seq(16), c.a);
    std::vector<std::byte> buf = Seq(c.pt);
    buf.resize(c.pt + kTagSize);
    aead->Seal(Seq(16), buf, c.pt, Seq(c.ad));
    EXPECT_EQ(HexText(buf), c.ct_and_tag) << c.a << " " << c.pt << " " << c.ad;
  }
}

// Every length around the rate, with and without associated data: what one side seals the other
// opens, and any flipped bit is refused.
TEST(Ascon, RoundTripsAndRefusesTampering) {
  for (bool a : {false, true}) {
    auto aead = NewAscon128(Seq(16), a);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 33, 100}) {
      for (size_t ad : {0, 5, 16}) {
        std::vector<std::byte> buf = Seq(n);
        buf.resize(n + kTagSize);
        aead->Seal(Seq(16), buf, n, Seq(ad));
        auto copy = buf;
        ASSERT_TRUE(aead->Open(Seq(16), copy, Seq(ad))) << a << n << ad;
        EXPECT_EQ(std::vector<std::byte>(copy.begin(), copy.begin() + n), Seq(n));
        for (size_t bit : {size_t{0}, buf.size() * 8 - 1}) {
          copy = buf;
          copy[bit / 8] ^= std::byte(1 << (bit % 8));
          EXPECT_FALSE(aead->Open(Seq(16), copy, Seq(ad)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ferrox::common::frame
