// MphMatcherGroup: full and domain patterns in a minimal perfect hash table, keywords in the
// keyword automaton and regular expressions in a list. A host is hashed once from its last byte;
// at every "." the suffix seen so far is probed in the table (one probe per dot, one more for the
// whole name), so a Domain entry matches its name and every name under it with no chains to walk.
//
// The table is built in two levels: keys are spread over level0 buckets by their rolling hash, and
// each bucket gets the smallest seed under which memhash places all its keys in free level1 slots.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "component/geodata/strmatcher/ac_automaton.hpp"
#include "component/geodata/strmatcher/strmatcher.hpp"

namespace ferrox::component::geodata::strmatcher {

// h = h * 16777619 + byte over the bytes from the last to the first (modulo 2^32).
uint32_t RollingHash(std::string_view s);
// The portable 64-bit hash used for the level1 slots (wyhash-style mixing; little-endian loads).
uint64_t MemHashFallback(std::string_view s, uint64_t seed);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;

  // Adds one pattern; returns the group's identifier (always 1) or a regex compile error.
  // Full and Domain patterns are lower-cased. Any other type is a program error and aborts.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  // Builds the table and the automaton; call once after the last AddPattern.
  void Build();
  // `text` must already be lower-cased by the caller. Returns [1] on a match, else empty.
  std::vector<uint32_t> Match(std::string_view text) const override;

 private:
  struct MatcherEntry {
    MatcherPtr m;
    uint32_t id;
  };

  bool Lookup(uint32_t h, std::string_view s) const;

  std::optional<ACAutomaton> ac_;
  std::vector<MatcherEntry> other_matchers_;
  std::vector<std::string> rules_;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> rule_map_;  // build time only
};

}  // namespace ferrox::component::geodata::strmatcher
