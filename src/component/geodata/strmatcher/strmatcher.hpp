// String matchers: the four ways a geo site entry can match a host name, one matcher per pattern,
// plus the IndexMatcher contract of matcher groups. Matchers are immutable once built and safe
// from any number of tasks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ferrox::component::geodata::strmatcher {

enum class Type : uint8_t {
  Full = 0,    // the text equals the pattern
  Substr = 1,  // the pattern occurs in the text (bytes, case-sensitive)
  Domain = 2,  // the text is the pattern or ends in "." plus the pattern
  Regex = 3,   // an RE2 expression finds a match in the text (unanchored)
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view text) const = 0;
  // "full:…", "keyword:…", "domain:…", "regexp:…".
  virtual std::string String() const = 0;
};
using MatcherPtr = std::shared_ptr<const Matcher>;

// The matcher of `type` for `pattern`; a Regex that does not compile returns the compiler's error.
// Any other type value is a program error (no caller passes one) and aborts.
Result<MatcherPtr> New(Type type, std::string_view pattern);

// A group of patterns answering with the identifiers of those that match (empty: none).
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  virtual std::vector<uint32_t> Match(std::string_view text) const = 0;
};

}  // namespace ferrox::component::geodata::strmatcher
