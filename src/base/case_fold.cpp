#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace ferrox {
namespace {

struct FoldRun {
  char32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

// Our own table, not the system's: the systems' case mappings disagree (one folds final sigma,
// long s and the Kelvin sign with their letters, another does not; one folds dotted capital I to
// i, which simple folding does not).
constexpr FoldRun kFoldRuns[] = {
#include "base/case_fold_table.inc"
};

}  // namespace

char32_t SimpleFold(char32_t r) {
  const FoldRun* end = std::end(kFoldRuns);
  const FoldRun* run = std::upper_bound(std::begin(kFoldRuns), end, r,
                                        [](char32_t v, const FoldRun& x) { return v < x.first; });
  if (run == std::begin(kFoldRuns)) return r;
  --run;
  const char32_t offset = r - run->first;
  if (offset % run->stride != 0 || offset / run->stride >= run->count) return r;
  return static_cast<char32_t>(static_cast<int32_t>(r) + run->delta);
}

}  // namespace ferrox
