/*
 * Implements one small matcher class per pattern type behind the Matcher interface, with New
 * choosing the class. Each matcher owns its pattern, so the text passed to New may go away
 * afterwards. All comparisons are on raw bytes; apart from what a regular expression itself asks
 * for, case is not folded here.
 */
#include "component/geodata/strmatcher/strmatcher.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace ferrox::component::geodata::strmatcher {
namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view p) : pattern_(p) {}
  // An empty pattern is found in every text, including an empty one.
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    // Cannot underflow, because ends_with has shown that the text is at least as long as the
    // pattern.
    const size_t rest = text.size() - pattern_.size();
    // The dot check keeps whole labels: for pattern "example.com", "notexample.com" has rest = 3
    // and text[2] is "t", so it fails, while "a.example.com" has text[1] = "." and passes. Testing
    // rest == 0 first avoids reading before the start.
    return rest == 0 || text[rest - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full: return MatcherPtr(std::make_shared<FullMatcher>(pattern));
    case Type::Substr: return MatcherPtr(std::make_shared<SubstrMatcher>(pattern));
    case Type::Domain: return MatcherPtr(std::make_shared<DomainMatcher>(pattern));
    case Type::Regex: {
      RE2::Options options;
      options.set_log_errors(false);  // the error is returned; RE2 would also print it
      auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
      // Checked before the matcher is made, so a RegexMatcher built here holds a compiled
      // expression.
      if (!re->ok()) return Error::New(re->error());
      return MatcherPtr(std::make_shared<RegexMatcher>(std::move(re)));
    }
  }
  std::fputs("Unknown type\n", stderr);
  std::abort();
}

}  // namespace ferrox::component::geodata::strmatcher
