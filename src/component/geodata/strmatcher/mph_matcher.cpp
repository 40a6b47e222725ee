/*
 * Answers whether a host is covered by a group of patterns. AddPattern sorts them by type into a
 * map of hashed keys, the keyword automaton or a list of regex matchers; Build then freezes the
 * map into the two-level table that Lookup reads. Match tries the table first, then the automaton,
 * then the expressions, and stops at the first hit. Build has to run before Match, because Lookup
 * indexes the tables without checking that they exist.
 */
#include "component/geodata/strmatcher/mph_matcher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "component/trie/unicode.hpp"

namespace ferrox::component::geodata::strmatcher {
namespace {

constexpr uint32_t kPrime = 16777619;
constexpr uint64_t kK1 = 0xEA38EC9079F01541ull;
constexpr uint64_t kK2 = 0x2723A30D96DA1399ull;
constexpr uint64_t kK3 = 0x83CF8EADF876D2D7ull;
constexpr uint64_t kK4 = 0xDBCFC27B643DF693ull;

uint64_t Rotl31(uint64_t x) { return (x << 31) | (x >> 33); }
uint64_t Mix(uint64_t h) { return Rotl31(h * kK1) * kK2; }

uint64_t Load64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Load32(const unsigned char* p) {
  return uint64_t{p[0]} | (uint64_t{p[1]} << 8) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 24);
}

// Gives the power of two strictly above v, except that 0 and 1 give 1: 4 becomes 8, and so does 5.
// The results serve as table sizes, so that size - 1 works as a bit mask.
uint32_t NextPow2(uint32_t v) {
  if (v <= 1) return 1;
  uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

}  // namespace

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<unsigned char>(s[i]);
  return h;
}

uint64_t MemHashFallback(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  uint64_t h = seed + n;
  for (;;) {
    if (n == 0) break;
    if (n < 4) {
      // First, middle and last byte cover each length from 1 to 3: for n = 3 the indexes are 0, 1
      // and 2, for n = 2 they are 0, 1 and 1.
      h ^= uint64_t{p[0]};
      h ^= uint64_t{p[n / 2]} << 8;
      h ^= uint64_t{p[n - 1]} << 16;
      h = Mix(h);
      break;
    }
    if (n <= 8) {
      h ^= Load32(p);
      // The two loads overlap below 8 bytes: for n = 5 they read bytes 0 to 3 and 1 to 4, so
      // nothing past the end is touched.
      h ^= Load32(p + n - 4) << 32;
      h = Mix(h);
      break;
    }
    if (n <= 16) {
      h ^= Load64(p);
      h = Mix(h);
      h ^= Load64(p + n - 8);
      h = Mix(h);
      break;
    }
    if (n <= 32) {
      for (const unsigned char* q : {p, p + 8, p + n - 16, p + n - 8}) {
        h ^= Load64(q);
        h = Mix(h);
      }
      break;
    }
    uint64_t x1 = h, x2 = seed, x3 = seed, x4 = seed;
    while (n >= 32) {
      x1 = Rotl31((x1 ^ Load64(p)) * kK1) * kK2;
      x2 = Rotl31((x2 ^ Load64(p + 8)) * kK2) * kK3;
      x3 = Rotl31((x3 ^ Load64(p + 16)) * kK3) * kK4;
      x4 = Rotl31((x4 ^ Load64(p + 24)) * kK4) * kK1;
      p += 32;
      n -= 32;
    }
    // Fewer than 32 bytes are left now, and the next pass of the outer loop folds them into h
    // through one of the short branches.
    h = x1 ^ x2 ^ x3 ^ x4;
  }
  h ^= h >> 29;
  h *= kK3;
  h ^= h >> 32;
  return h;
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Substr:
      if (!ac_) ac_.emplace();
      ac_->Add(pattern, Type::Substr);
      break;
    case Type::Full: {
      std::string p = trie::detail::ToLower(pattern);
      const uint32_t h = RollingHash(p);
      rule_map_[std::move(p)] = h;
      break;
    }
    case Type::Domain: {
      std::string p = trie::detail::ToLower(pattern);
      const uint32_t h = RollingHash(p);
      // One more rolling step gives the hash of "." + p without rehashing, since the dot is the
      // last byte in reading order. This line must precede the move of p below.
      rule_map_["." + p] = h * kPrime + '.';
      rule_map_[std::move(p)] = h;
      break;
    }
    case Type::Regex: {
      // TRY returns on a compile error before anything is stored, so a bad expression leaves the
      // group as it was.
      MatcherPtr m = TRY(New(Type::Regex, pattern));
      other_matchers_.push_back({std::move(m), count_});
      break;
    }
    default:
      std::fputs("Unknown type\n", stderr);
      std::abort();
  }
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // Lookup needs at least one key, since it reads a rule from whatever slot it lands on.
  if (rule_map_.empty()) rule_map_.emplace("empty___", RollingHash("empty___"));
  const auto k = static_cast<uint32_t>(rule_map_.size());
  // For 100 keys this makes NextPow2(25) = 32 buckets, and the line for level1_ makes 128 slots.
  level0_.assign(NextPow2(k / 4), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(NextPow2(k), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  rules_.reserve(k);
  for (auto& [key, hash] : rule_map_) {
    buckets[hash & level0_mask_].push_back(static_cast<uint32_t>(rules_.size()));
    rules_.push_back(key);
  }
  rule_map_ = {};

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // Large buckets are the hardest to place, so they go first, while most slots are still free.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> occupied(level1_.size(), false);
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    for (uint32_t seed = 0;; ++seed) {
      taken.clear();
      bool placed = true;
      for (uint32_t i : buckets[b]) {
        const uint32_t slot = static_cast<uint32_t>(MemHashFallback(rules_[i], seed)) & level1_mask_;
        // Slots are claimed one by one, so this also catches two keys of the same bucket colliding
        // under the seed.
        if (occupied[slot]) {
          placed = false;
          break;
        }
        occupied[slot] = true;
        taken.push_back(slot);
        level1_[slot] = i;
      }
      if (placed) {
        level0_[b] = seed;
        break;
      }
      // Only the claims are undone. Stale indexes left in level1_ still point at real rules, and
      // Lookup compares the whole string.
      for (uint32_t slot : taken) occupied[slot] = false;
    }
  }
}

// `h` must be the rolling hash of `s`, as it selects the bucket whose seed was found for that key.
// A text that is no key still lands on some rule, and the comparison rejects it.
bool MphMatcherGroup::Lookup(uint32_t h, std::string_view s) const {
  const uint32_t seed = level0_[h & level0_mask_];
  const uint32_t slot = static_cast<uint32_t>(MemHashFallback(s, seed)) & level1_mask_;
  return rules_[level1_[slot]] == s;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view text) const {
  uint32_t h = 0;
  for (size_t i = text.size(); i-- > 0;) {
    h = h * kPrime + static_cast<unsigned char>(text[i]);
    if (text[i] == '.' && Lookup(h, text.substr(i))) return {1};
  }
  if (Lookup(h, text)) return {1};
  if (ac_ && ac_->Match(text)) return {1};
  for (const MatcherEntry& e : other_matchers_) {
    if (e.m->Match(text)) return {e.id};
  }
  return {};
}

}  // namespace ferrox::component::geodata::strmatcher
