/*
 * Builds ClientHello recipes as plain data: ordered lists of suites, extensions, groups, key
 * shares, signature algorithms and versions, with settings for padding, shuffling and ECH GREASE.
 * Some recipes are written out whole, while others start from Chrome100 and edit the result, so a
 * change there reaches them too. RecipeFor picks a builder by exact client and version, or draws a
 * shape from the seed for "Randomized". The order within the lists is part of a recipe, and edits
 * by position depend on it.
 */
#include "component/tls/engine/recipes.hpp"

#include <algorithm>

#include "component/tls/engine/record.hpp"

namespace ferrox::component::tls::engine {

namespace recipe_detail {

using namespace ext;
// Where a recipe uses GREASE, this marker leads its suites, extensions, groups, key shares and
// versions alike; kGreaseLast closes the extensions.
constexpr uint16_t G = kGrease;

const std::vector<uint16_t> kChromeSuites = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                             0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
// Recipes take copies of these shared lists, so the values Edge and Randomized append stay in
// their own recipe.
const std::vector<uint16_t> kChromeSigs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<std::string> kH2Http11 = {"h2", "http/1.1"};

// Chrome from 100 on: fixed order, ALPS on the old code point, padded.
Recipe Chrome100() {
  Recipe r;
  r.cipher_suites = kChromeSuites;
  r.extensions = {G,    kServerName, kExtendedMasterSecret, kRenegotiationInfo, kSupportedGroups,    kEcPointFormats,
                  kSessionTicket, kAlpn, kStatusRequest, kSignatureAlgorithms, kSct, kKeyShare, kPskKeyExchangeModes,
                  kSupportedVersions, kCompressCertificate, kAlpsOld, kGreaseLast};
  r.groups = {G, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  r.key_share_groups = {G, kGroupX25519};
  r.signature_algorithms = kChromeSigs;
  r.versions = {G, 0x0304, 0x0303};
  r.cert_compression = {0x0002};
  r.alpn = kH2Http11;
  r.pad = true;
  return r;
}

// Chrome 120 and 133: shuffled, with ECH GREASE; 133 moved ALPS to the new code point and leads
// its groups and shares with the hybrid X25519MLKEM768.
Recipe Chrome(bool new_alps) {
  Recipe r = Chrome100();
  if (new_alps) {
    // Position 1 is just behind the GREASE marker, so {G, X25519, ...} becomes {G, hybrid, X25519,
    // ...}. The group goes into both lists because a key share is valid only for a group the hello
    // also offers.
    r.groups.insert(r.groups.begin() + 1, kGroupX25519MlKem768);
    r.key_share_groups.insert(r.key_share_groups.begin() + 1, kGroupX25519MlKem768);
  }
  // Chrome100 must keep kAlpsOld in its list, since the position found here is written through and
  // then used for the insertion.
  auto alps = std::find(r.extensions.begin(), r.extensions.end(), kAlpsOld);
  *alps = new_alps ? kAlpsNew : kAlpsOld;
  // ECH lands between ALPS and kGreaseLast. The insertion invalidates the iterator, so it has to
  // be its last use.
  r.extensions.insert(alps + 1, kEncryptedClientHello);
  // This only sets a flag; the list itself keeps its written order here.
  r.shuffle = true;
  r.ech_grease = EchGrease::kChrome;
  return r;
}

// Chrome 115 with the experimental hybrid on Kyber leading its groups and shares; its share makes
// the hello too long to pad.
Recipe Chrome115Pq() {
  Recipe r = Chrome100();
  // The offsets rely on Chrome100 putting G first in both lists, as in Chrome().
  r.groups.insert(r.groups.begin() + 1, kGroupX25519Kyber768);
  r.key_share_groups.insert(r.key_share_groups.begin() + 1, kGroupX25519Kyber768);
  r.shuffle = true;
  r.pad = false;
  return r;
}

Recipe Firefox() {
  // No GREASE markers appear in these lists, so each begins with a real value, and two real groups
  // get key shares.
  Recipe r;
  r.cipher_suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                     0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  r.extensions = {kServerName,   kExtendedMasterSecret, kRenegotiationInfo, kSupportedGroups,      kEcPointFormats,
                  kSessionTicket, kAlpn, kStatusRequest, kDelegatedCredentials, kKeyShare, kSupportedVersions,
                  kSignatureAlgorithms, kPskKeyExchangeModes, kRecordSizeLimit, kEncryptedClientHello};
  r.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, 0x0019, 0x0100, 0x0101};
  r.key_share_groups = {kGroupX25519, kGroupSecp256r1};
  r.signature_algorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  r.versions = {0x0304, 0x0303};
  // This list accompanies the kDelegatedCredentials entry in the extensions above.
  r.delegated_credentials = {0x0403, 0x0503, 0x0603, 0x0203};
  r.alpn = kH2Http11;
  r.pad = true;  // fires only without ECH GREASE
  r.ech_grease = EchGrease::kFirefox;
  return r;
}

Recipe Safari() {
  Recipe r;
  r.cipher_suites = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                     0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  r.extensions = {G,    kServerName, kExtendedMasterSecret, kRenegotiationInfo, kSupportedGroups, kEcPointFormats,
                  kAlpn, kStatusRequest, kSignatureAlgorithms, kSct, kKeyShare, kPskKeyExchangeModes,
                  kSupportedVersions, kCompressCertificate, kGreaseLast};
  r.groups = {G, kGroupX25519, kGroupSecp256r1, kGroupSecp384r1, 0x0019};
  r.key_share_groups = {G, kGroupX25519};
  // 0x0805 stands in the list twice, and dropping one as a duplicate would change the recipe.
  r.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  r.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  r.cert_compression = {0x0001};
  r.alpn = kH2Http11;
  r.pad = true;
  return r;
}

// The platform stack of Android 11; the ALPN list is the application's own.
Recipe Android() {
  Recipe r;
  r.cipher_suites = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8,
                     0xc009, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  r.extensions = {kServerName, kExtendedMasterSecret, kRenegotiationInfo, kSupportedGroups, kEcPointFormats,
                  kSessionTicket, kAlpn, kStatusRequest, kSignatureAlgorithms, kKeyShare, kPskKeyExchangeModes,
                  kSupportedVersions};
  r.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  r.key_share_groups = {kGroupX25519};
  r.signature_algorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  r.versions = {0x0304, 0x0303, 0x0302, 0x0301};
  r.pad = true;
  return r;
}

// Chromium of 2020 (Edge 85), the stand-in for 360Browser as well.
Recipe Edge() {
  Recipe r = Chrome100();
  r.cipher_suites.push_back(0x000a);
  // The entry has to be present, because erasing the end iterator is undefined; this is a second
  // dependence on Chrome100 listing kAlpsOld.
  r.extensions.erase(std::find(r.extensions.begin(), r.extensions.end(), kAlpsOld));
  r.signature_algorithms.push_back(0x0201);
  r.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  return r;
}

// SplitMix64: the per-process shape of "Randomized" comes from the seed alone.
struct ShapeRng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  // The top 53 bits divided by 2^53 give a value from 0 up to but not including 1. A weight of 1.0
  // therefore holds every time and 0.0 never does, yet both use up one step of the generator.
  bool Draw(double weight) { return static_cast<double>(Next() >> 11) / 9007199254740992.0 < weight; }
  // n must not be zero. Shuffle meets this, as its smallest bound is 2.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <typename T>
  void Shuffle(std::vector<T>& v) {
    // A Fisher-Yates shuffle from the end: three elements take two draws, and an empty or
    // single-element list takes none.
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }
};

// The sequence of draws defines the shape of a seed. Adding, removing or reordering one shifts
// what the later draws see, so the same seed would then give another hello.
Recipe Randomized(uint64_t seed) {
  ShapeRng rng{seed};
  Recipe r;
  // TLS 1.3 is always the maximum version (weight 1), so the draw is taken and always holds.
  rng.Draw(1.0);
  const bool grease = rng.Draw(0.5);
  std::vector<uint16_t> tls13 = {0x1301, 0x1302, 0x1303};
  std::vector<uint16_t> kept;
  const std::vector<uint16_t> pool = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013,
                                      0xc014, 0xc009, 0xc00a, 0x009c, 0x009d, 0x002f, 0x0035};
  for (uint16_t s : pool) {
    // One draw is spent on each pool entry whether or not it is kept.
    if (rng.Draw(0.6)) kept.push_back(s);
  }
  // Tops the list up to two suites in pool order. If only 0xc02b was kept, index 0 is skipped and
  // index 1 adds 0xc02f; if none was, the first two are taken. The loop ends well inside the pool.
  for (size_t i = 0; kept.size() < 2; ++i) {
    if (std::find(kept.begin(), kept.end(), pool[i]) == kept.end()) kept.push_back(pool[i]);
  }
  // The two lists are shuffled apart, so the suites of the first stay ahead of those of the
  // second.
  rng.Shuffle(tls13);
  rng.Shuffle(kept);
  if (grease) r.cipher_suites.push_back(G);
  r.cipher_suites.insert(r.cipher_suites.end(), tls13.begin(), tls13.end());
  r.cipher_suites.insert(r.cipher_suites.end(), kept.begin(), kept.end());
  r.signature_algorithms = kChromeSigs;
  if (rng.Draw(0.5)) r.signature_algorithms.push_back(0x0203);
  if (rng.Draw(0.5)) r.signature_algorithms.push_back(0x0603);
  if (rng.Draw(0.3)) r.signature_algorithms.push_back(0x0201);
  r.groups = {kGroupX25519, kGroupSecp256r1, kGroupSecp384r1};
  if (rng.Draw(0.4)) r.groups.push_back(0x0019);
  // P-256 is never the first share (weight 0): the draw is taken and never holds.
  rng.Draw(0.0);
  r.key_share_groups = {kGroupX25519};
  if (rng.Draw(0.2)) r.key_share_groups.push_back(kGroupSecp256r1);
  // The one grease draw governs every list, so the markers appear in all of them or in none.
  if (grease) {
    r.groups.insert(r.groups.begin(), G);
    r.key_share_groups.insert(r.key_share_groups.begin(), G);
  }
  r.versions = {0x0304, 0x0303};
  if (grease) r.versions.insert(r.versions.begin(), G);
  std::vector<uint16_t> exts = {kServerName, kSupportedGroups, kEcPointFormats, kSignatureAlgorithms,
                                kSupportedVersions, kKeyShare, kPskKeyExchangeModes};
  if (rng.Draw(0.7)) {
    r.alpn = kH2Http11;
    exts.push_back(kAlpn);
    // ALPS is drawn only when ALPN is present, since it negotiates settings for an ALPN protocol.
    // The other branch thus takes one draw fewer.
    if (rng.Draw(0.3)) exts.push_back(kAlpsOld);
  } else {
    r.alpn = std::vector<std::string>{};
  }
  const std::pair<uint16_t, double> optional[] = {{kStatusRequest, 0.7},     {kSct, 0.5},
                                                  {kRenegotiationInfo, 0.75}, {kExtendedMasterSecret, 0.8},
                                                  {kSessionTicket, 0.5},      {kCompressCertificate, 0.4}};
  for (auto [type, weight] : optional) {
    if (rng.Draw(weight)) exts.push_back(type);
  }
  // The list is set whether or not kCompressCertificate is among the extensions drawn.
  r.cert_compression = {0x0002};
  r.pad = rng.Draw(0.6);
  // The shuffle comes before the markers are added, which keeps G first and kGreaseLast last.
  rng.Shuffle(exts);
  if (grease) {
    exts.insert(exts.begin(), G);
    exts.push_back(kGreaseLast);
  }
  r.extensions = std::move(exts);
  return r;
}

}  // namespace recipe_detail

// Both names must match exactly: "Chrome" with "121" finds nothing, with no fallback to a near
// version. On false, out is left as it was.
bool RecipeFor(std::string_view client, std::string_view version, uint64_t seed, Recipe& out) {
  using namespace recipe_detail;
  struct Row {
    std::string_view client, version;
    // A plain function pointer, so a row can hold a function or a lambda without captures.
    Recipe (*make)();
  };
  static const Row kRows[] = {
      {"Chrome", "133", [] { return Chrome(true); }},
      {"Chrome", "120", [] { return Chrome(false); }},
      {"Chrome", "100_PSK", Chrome100},
      {"Chrome", "106", [] { Recipe r = Chrome100(); r.shuffle = true; return r; }},
      {"Chrome", "114_PSK", [] { Recipe r = Chrome100(); r.shuffle = true; return r; }},
      {"Chrome", "115_PQ", Chrome115Pq},
      {"Chrome", "115_PQ_PSK", Chrome115Pq},
      {"Firefox", "120", Firefox},
      {"Safari", "16.0", Safari},
      {"iOS", "14", Safari},
      {"Android", "11", Android},
      {"Edge", "85", Edge},
      {"360Browser", "7.5", Edge},
      {"QQBrowser", "11.1", Chrome100},
  };
  // Handled ahead of the table because it needs the seed, which the row builders do not take; the
  // version is ignored here.
  if (client == "Randomized") {
    out = Randomized(seed);
    return true;
  }
  for (const auto& row : kRows) {
    if (row.client == client && row.version == version) {
      out = row.make();
      return true;
    }
  }
  return false;
}

}  // namespace ferrox::component::tls::engine
