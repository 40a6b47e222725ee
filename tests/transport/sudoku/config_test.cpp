// ProtocolConfig validation with its texts, the key text's seed on both ends, and table sets.
#include <sodium.h>

#include <gtest/gtest.h>

#include "transport/sudoku/config.hpp"
#include "transport/sudoku/crypto/ed25519.hpp"

namespace ferrox::transport::sudoku {
namespace {

// A config that passes Validate, for the tests to spoil in one place. What isn't set here keeps
// its default, and some cases rest on that.
ProtocolConfig Valid() {
  ProtocolConfig c;
  c.key = "k";
  // Built on the first call and shared by pointer afterwards; setting c.table to null in a case
  // clears that config's pointer and not the table.
  static const auto table = *obfs::sudoku::NewTableWithCustom("k", "prefer_ascii", "");
  c.table = table;
  return c;
}

TEST(SudokuConfig, Validate) {
  struct Case {
    std::string name;
    std::function<void(ProtocolConfig&)> change;
    std::string error;  // empty: valid
  };
  // Each row changes one thing, or the few that belong together. "max below min" counts on the
  // default maximum of 30. The mode is checked even with the mask off, and its blanks and case are
  // ignored, while the AEAD method must match exactly. Slashes around one path segment are fine,
  // but a lone slash leaves no segment.
  const Case cases[] = {
      {"defaults", [](ProtocolConfig&) {}, ""},
      {"no table", [](ProtocolConfig& c) { c.table = nullptr; }, "table cannot be nil (or provide tables)"},
      {"tables only", [](ProtocolConfig& c) { c.tables = {c.table, c.table}; c.table = nullptr; }, ""},
      {"unset entry", [](ProtocolConfig& c) { c.tables = {c.table, nullptr}; }, "tables[1] cannot be nil"},
      {"empty key", [](ProtocolConfig& c) { c.key = ""; }, "key cannot be empty"},
      {"method case", [](ProtocolConfig& c) { c.aead_method = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {"padding-min -1", [](ProtocolConfig& c) { c.padding_min = -1; }, "padding-min must be between 0 and 100, got -1"},
      {"padding-max 101", [](ProtocolConfig& c) { c.padding_max = 101; },
       "padding-max must be between 0 and 100, got 101"},
      {"max below min", [](ProtocolConfig& c) { c.padding_min = 40; }, "padding-max (30) must be >= padding-min (40)"},
      {"packed without AEAD", [](ProtocolConfig& c) { c.enable_pure_downlink = false; c.aead_method = "none"; },
       "bandwidth optimized downlink requires AEAD"},
      {"packed with AEAD", [](ProtocolConfig& c) { c.enable_pure_downlink = false; c.aead_method = "aes-128-gcm"; }, ""},
      {"timeout", [](ProtocolConfig& c) { c.handshake_timeout_seconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {"mode, mask off", [](ProtocolConfig& c) { c.disable_http_mask = true; c.http_mask_mode = "grpc"; },
       "invalid http-mask-mode: grpc, must be one of: legacy, stream, poll, auto, ws"},
      {"mode blanks", [](ProtocolConfig& c) { c.http_mask_mode = " WS "; }, ""},
      {"root with slashes", [](ProtocolConfig& c) { c.http_mask_path_root = "/api/"; }, ""},
      {"two segments", [](ProtocolConfig& c) { c.http_mask_path_root = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"lone slash", [](ProtocolConfig& c) { c.http_mask_path_root = "/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {"full stop", [](ProtocolConfig& c) { c.http_mask_path_root = "a.b"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {"multiplex", [](ProtocolConfig& c) { c.http_mask_multiplex = "always"; },
       "invalid http-mask-multiplex: always, must be one of: off, auto, on"},
  };
  for (const auto& c : cases) {
    // A new config for each row, so no change reaches the next one.
    ProtocolConfig cfg = Valid();
    c.change(cfg);
    // No error has an empty message, so one comparison serves valid and refused configs, and a
    // wrong refusal prints its text.
    EXPECT_EQ(cfg.Validate().Message(), c.error) << c.name;
  }
  // The addresses are asked for by the client check alone: the same config passes Validate above.
  // Filling in one field at a time shows that the server address is looked at first.
  ProtocolConfig cfg = Valid();
  EXPECT_EQ(cfg.ValidateClient().Message(), "server address cannot be empty");
  cfg.server_address = "127.0.0.1:1";
  EXPECT_EQ(cfg.ValidateClient().Message(), "target address cannot be empty");
  cfg.target_address = "example.test:80";
  EXPECT_FALSE(cfg.ValidateClient());
}

TEST(SudokuConfig, TableTypes) {
  // Blanks and case are ignored. A name with the same layout in both directions becomes the short
  // form, and a mixed one stays as it is.
  EXPECT_EQ(*NormalizeTableType(" PREFER_ASCII "), "prefer_ascii");
  EXPECT_EQ(*NormalizeTableType("up_ascii_down_ascii"), "prefer_ascii");
  EXPECT_EQ(*NormalizeTableType(""), "prefer_entropy");
  EXPECT_EQ(*NormalizeTableType("up_entropy_down_ascii"), "up_entropy_down_ascii");
  EXPECT_EQ(NormalizeTableType("both").error().Message(),
            "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
}

TEST(SudokuConfig, SeedsAgreeAcrossEnds) {
  const std::string base_point = "5866666666666666666666666666666666666666666666666666666666666666";
  std::string upper = base_point;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // A text that is already a public key comes back as the same key on both ends, and the server
  // drops blanks around it.
  EXPECT_EQ(ClientAEADSeed(upper), base_point);
  EXPECT_EQ(ServerAEADSeed(" " + base_point + " "), base_point);
  // y = p + 1 is a non-canonical encoding of the neutral element.
  EXPECT_EQ(ClientAEADSeed("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
            "0100000000000000000000000000000000000000000000000000000000000000");
  // 63 digits are one short of the 64 that 32 bytes need, so the text is taken as a plain shared
  // key.
  EXPECT_EQ(ClientAEADSeed(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(ClientAEADSeed(" \t "), "");
  // Blanks go at the ends only; the one between the words stays.
  EXPECT_EQ(ClientAEADSeed(" shared words "), "shared words");

  // Private scalars (those that are not also point encodings) meet their public keys.
  int checked = 0;
  // Starts at 2 so that s - 1 below is never zero. Scalars skipped as point encodings don't count,
  // so the loop runs until five real ones are checked.
  for (uint8_t s = 2; checked < 5; ++s) {
    // Low byte first: the byte s and 31 zero bytes are the scalar s.
    std::string priv = fmt::format("{:02x}", s) + std::string(62, '0');
    std::array<uint8_t, 32> raw{};
    raw[0] = s;
    // 64 hex digits may be a private scalar or a public key, and nothing in the text tells which.
    // The point reading is tried first.
    if (crypto::CanonicalPoint(raw)) {
      EXPECT_EQ(ClientAEADSeed(priv), priv);  // a point encoding is taken as a public key
      continue;
    }
    const std::string pub = crypto::EncodePoint(*crypto::RecoverPublicKey(priv));
    // The client holds the private key and the server the public one; both must reach the same
    // seed.
    EXPECT_EQ(ClientAEADSeed(priv), pub);
    EXPECT_EQ(ServerAEADSeed(pub), pub);
    // A private key may also come as two scalars of 64 digits each, which are added: (s - 1) + 1 =
    // s, so the public key is the same.
    std::string split = fmt::format("{:02x}", s - 1) + std::string(62, '0') + "01" + std::string(62, '0');
    EXPECT_EQ(ClientAEADSeed(split), pub);
    ++checked;
  }
}

TEST(SudokuConfig, PointDecodingMatchesTheGroupLibrary) {
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> enc{};
    randombytes_buf(enc.data(), enc.size());
    // Clears the bit for the sign of x and leaves y alone.
    enc[31] &= 0x7F;  // canonical y < p in all but a negligible share
    auto ours = crypto::CanonicalPoint(enc);
    // One way only: libsodium also refuses points of small order and points outside the main
    // subgroup, which our decoder may take. About one random text in sixteen gets in here, some
    // twelve of the 200.
    if (crypto_core_ed25519_is_valid_point(enc.data())) {
      ASSERT_TRUE(ours.has_value());
      EXPECT_EQ(*ours, enc);
    }
    if (ours) {
      std::array<uint8_t, 32> flipped = enc;
      // The top bit picks between x and -x. Both lie on the curve with the same y, so the flipped
      // text must decode too.
      flipped[31] ^= 0x80;
      EXPECT_EQ(crypto::CanonicalPoint(flipped).has_value(), true);
    }
  }
  // Points made by the library decode to themselves.
  for (int i = 0; i < 20; ++i) {
    std::array<uint8_t, 32> scalar{}, point{};
    crypto_core_ed25519_scalar_random(scalar.data());
    // Without clamping the scalar is used as drawn; the result is a point in its canonical form,
    // so decoding must change nothing.
    crypto_scalarmult_ed25519_base_noclamp(point.data(), scalar.data());
    EXPECT_EQ(crypto::CanonicalPoint(point), point);
  }
}

TEST(SudokuConfig, TableSets) {
  // 99 stands for an error, a count that no case expects.
  auto count = [](const Result<std::vector<obfs::sudoku::TablePtr>>& r) { return r.has_value() ? r->size() : 99u; };
  // A pattern of blanks counts as none, which leaves one table with the plain layout.
  EXPECT_EQ(count(NewTablesWithCustomPatterns("s", "prefer_entropy", "  ", {})), 1u);
  // The first pattern is given both alone and in the list, yet makes one table; the order of the
  // list is kept.
  auto two = NewTablesWithCustomPatterns("s", "prefer_entropy", "xppvvvvx", {"xppvvvvx", "vvvvxppx"});
  // ASSERT, because the next line reads the second entry.
  ASSERT_EQ(count(two), 2u);
  EXPECT_EQ((*two)[1]->Layout().name, "custom(vvvvxppx)");
  // The server puts a table with the plain layout before the custom one, so one pattern gives two
  // tables here. With a single pattern and no list, as below, it stays at one.
  auto server = NewServerTablesWithCustomPatterns("s", "prefer_entropy", "", {"xppvvvvx"});
  ASSERT_EQ(count(server), 2u);
  EXPECT_EQ((*server)[0]->Layout().name, "entropy");
  EXPECT_EQ(count(NewServerTablesWithCustomPatterns("s", "up_ascii_down_entropy", "xppvvvvx", {})), 1u);
  // A bad table type and a malformed pattern fail the whole set.
  EXPECT_FALSE(NewTablesWithCustomPatterns("s", "both", "", {}).has_value());
  EXPECT_FALSE(NewTablesWithCustomPatterns("s", "prefer_entropy", "xpv", {}).has_value());
}

}  // namespace
}  // namespace ferrox::transport::sudoku
