/*
 * Checks a connection's settings and derives from them what the two ends must agree on. Validation
 * only reads the record and reports the first problem it finds, so the order of the checks decides
 * which message the user sees. Key text is mapped to a seed by trying it as a public key, then as
 * a private key, and otherwise keeping it as plain text. The table builders turn a pattern list
 * into tables in the same order, the server's version adjusting the list and then calling the
 * general one.
 */
#include "transport/sudoku/config.hpp"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "transport/sudoku/crypto/ed25519.hpp"

namespace ferrox::transport::sudoku {
namespace {

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

Error ValidatePathRoot(std::string_view root) {
  root = TrimSpace(root);
  // A blank root is accepted as not set, whereas "/" is not blank and fails below once its slashes
  // are gone. "/api/" passes as "api", and "a/b" is refused. The stored setting keeps its original
  // spelling.
  if (root.empty()) return {};
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root.find('/') != std::string_view::npos) {
    return Error::New("invalid http-mask-path-root: must be a single path segment");
  }
  for (char c : root) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      // Control and non-ASCII bytes are shown as hex to keep the message printable. The cast to an
      // unsigned byte matters where char is signed.
      const std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, c) : fmt::format("\\x{:02x}", uint8_t(c));
      return Error::Format("invalid http-mask-path-root: contains invalid character '{}'", shown);
    }
  }
  return {};
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 2);
  size_t len = 0;
  // With no ignored characters and no end pointer, libsodium fails on the first character that is
  // not a hex digit, so success means that the whole text was read.
  if (sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, &len, nullptr) != 0 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// A public key given as-is, in canonical form.
std::optional<std::string> PublicSeed(std::string_view trimmed) {
  auto raw = DecodeHex(trimmed);
  if (!raw || raw->size() != 32) return std::nullopt;
  // Decoding and encoding again gives one spelling per point, so upper-case and lower-case hex of
  // the same key lead to the same seed.
  auto point = crypto::CanonicalPoint(std::span<const uint8_t, 32>(raw->data(), 32));
  if (!point) return std::nullopt;
  return crypto::EncodePoint(*point);
}

}  // namespace

Error ProtocolConfig::Validate() const {
  if (!table && tables.empty()) return Error::New("table cannot be nil (or provide tables)");
  // A null entry is refused even if the single table is set.
  for (size_t i = 0; i < tables.size(); ++i) {
    if (!tables[i]) return Error::Format("tables[{}] cannot be nil", i);
  }
  if (key.empty()) return Error::New("key cannot be empty");
  // Compared exactly as written, unlike the mask settings below, which are trimmed and lower-cased
  // first.
  if (!OneOf(aead_method, {"aes-128-gcm", "chacha20-poly1305", "none"})) {
    return Error::Format("invalid aead-method: {}, must be one of: aes-128-gcm, chacha20-poly1305, none", aead_method);
  }
  if (padding_min < 0 || padding_min > 100) return Error::Format("padding-min must be between 0 and 100, got {}", padding_min);
  if (padding_max < 0 || padding_max > 100) return Error::Format("padding-max must be between 0 and 100, got {}", padding_max);
  // Equal bounds are allowed and give a range of one value.
  if (padding_max < padding_min) {
    return Error::Format("padding-max ({}) must be >= padding-min ({})", padding_max, padding_min);
  }
  if (!enable_pure_downlink && aead_method == "none") return Error::New("bandwidth optimized downlink requires AEAD");
  if (handshake_timeout_seconds < 0) {
    return Error::Format("handshake-timeout must be >= 0, got {}", handshake_timeout_seconds);
  }
  if (!OneOf(ToLowerASCII(TrimSpace(http_mask_mode)), {"", "legacy", "stream", "poll", "auto", "ws"})) {
    return Error::Format("invalid http-mask-mode: {}, must be one of: legacy, stream, poll, auto, ws", http_mask_mode);
  }
  if (Error e = ValidatePathRoot(http_mask_path_root)) return e;
  if (!OneOf(ToLowerASCII(TrimSpace(http_mask_multiplex)), {"", "off", "auto", "on"})) {
    return Error::Format("invalid http-mask-multiplex: {}, must be one of: off, auto, on", http_mask_multiplex);
  }
  return {};
}

// The shared checks come first, so their errors win. The addresses are only checked for being
// present, not for their host:port form.
Error ProtocolConfig::ValidateClient() const {
  if (Error e = Validate()) return e;
  if (server_address.empty()) return Error::New("server address cannot be empty");
  if (target_address.empty()) return Error::New("target address cannot be empty");
  return {};
}

Result<std::string> NormalizeTableType(std::string_view type) {
  auto mode = obfs::sudoku::NormalizeASCIIMode(type);
  if (!mode) {
    return Error::New("table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
  }
  return *mode;
}

std::string ClientAEADSeed(std::string_view key) {
  const std::string_view trimmed = TrimSpace(key);
  if (trimmed.empty()) return "";
  auto raw = DecodeHex(trimmed);
  if (!raw) return std::string(trimmed);
  // The order matters: 32 bytes that form an acceptable point are taken as a public key, and only
  // other values of 32 or 64 bytes (64 or 128 hex digits) are tried as a private key. Hex that
  // fits neither is used as plain text, like a password.
  if (auto pub = PublicSeed(trimmed)) return *pub;
  if (raw->size() == 32 || raw->size() == 64) {
    if (auto point = crypto::RecoverPublicKey(trimmed)) return crypto::EncodePoint(*point);
  }
  return std::string(trimmed);
}

// ClientAEADSeed tries PublicSeed on the same trimmed text, so both functions return the same seed
// for the same key text.
std::string ServerAEADSeed(std::string_view key) {
  if (auto pub = PublicSeed(TrimSpace(key))) return *pub;
  return ClientAEADSeed(key);
}

Result<std::vector<obfs::sudoku::TablePtr>> NewTablesWithCustomPatterns(std::string_view seed, std::string_view type,
                                                                        std::string_view pattern,
                                                                        const std::vector<std::string>& patterns) {
  std::vector<std::string> list = patterns;
  if (list.empty()) list.push_back(TrimSpace(pattern).empty() ? "" : std::string(pattern));
  // The parsed mode is not used further; parsing it here reports a bad type before any table is
  // built.
  auto mode = obfs::sudoku::ParseASCIIMode(type);
  if (!mode) return mode.error();
  std::vector<obfs::sudoku::TablePtr> out;
  for (const auto& p : list) {
    auto t = obfs::sudoku::NewTableWithCustom(seed, type, TrimSpace(p));
    // One bad pattern fails the whole call, and the tables built before it are dropped.
    if (!t) return t.error();
    out.push_back(*t);
  }
  return out;
}

Result<std::vector<obfs::sudoku::TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view seed, std::string_view type, std::string_view pattern, const std::vector<std::string>& patterns) {
  std::vector<std::string> list = patterns;
  if (list.empty()) list.push_back(TrimSpace(pattern).empty() ? "" : std::string(pattern));
  auto mode = obfs::sudoku::ParseASCIIMode(type);
  if (!mode) return mode.error();
  // Only the first entry is looked at. With an entropy uplink and the patterns p1 and p2, the
  // result is three tables: one without a pattern, then p1, then p2.
  if (mode->uplink == obfs::sudoku::ASCIIMode::Token::kEntropy && !TrimSpace(list.front()).empty()) {
    list.insert(list.begin(), "");
  }
  // The list has at least one entry by now, so the single pattern argument would be ignored and is
  // not passed on.
  return NewTablesWithCustomPatterns(seed, type, "", list);
}

void SetPadding(ProtocolConfig& cfg, std::optional<int> min, std::optional<int> max) {
  constexpr int kDefaultMin = 10, kDefaultMax = 30;
  cfg.padding_min = min.value_or(kDefaultMin);
  cfg.padding_max = max.value_or(kDefaultMax);
  // A maximum of 5 alone gives 5 to 5 instead of the invalid 10 to 5, and a minimum of 40 alone
  // gives 40 to 40. A minimum of 12 alone does not cross the default and gives 12 to 30.
  if (!min && max && *max < kDefaultMin) cfg.padding_min = *max;
  if (min && !max && *min > kDefaultMax) cfg.padding_max = *min;
}

// The disable flag wins over any mode. The mode is trimmed and lower-cased as in Validate, so " WS
// " counts as ws, while legacy stays on the raw stream.
bool UsesHTTPTunnel(const ProtocolConfig& cfg) {
  if (cfg.disable_http_mask) return false;
  const std::string mode = ToLowerASCII(TrimSpace(cfg.http_mask_mode));
  return mode == "stream" || mode == "poll" || mode == "auto" || mode == "ws";
}

}  // namespace ferrox::transport::sudoku
