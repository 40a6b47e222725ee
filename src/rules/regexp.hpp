// Backtracking regular expressions for DOMAIN-REGEX and the process -REGEX rules, on PCRE2 with its
// JIT. Rules run on I/O threads, so every match is bounded: a pattern that backtracks
// catastrophically stops at the match limit and counts as no match instead of stalling the thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ferrox::rules {

class Regexp {
 public:
  // Backtracking steps one match may take. A host name or path that a sound pattern needs more
  // steps for does not exist in practice; (a+)+$ against 30 letters needs billions.
  static constexpr uint32_t kMatchLimit = 200000;

  // Compiles `pattern` ignoring letter case (UTF-8 aware; subjects that are not valid UTF-8 are
  // matched rather than refused). A compile error carries the engine's message and the offset.
  static Result<std::shared_ptr<const Regexp>> CompileCaseless(std::string_view pattern);
  // The same with letter case significant (the engine's default options): name filters of proxy
  // groups and providers.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);

  // Every match in `subject` replaced by `repl`, whose group references ($1, ${1}, ${name}) are
  // expanded. An evaluation error (the match limit included) comes back as an error.
  Result<std::string> ReplaceAllString(std::string_view subject, std::string_view repl) const;

  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // True when the expression matches anywhere in `subject` (unanchored unless the pattern anchors
  // itself). Any evaluation error, the match limit included, is no match. Safe from any number of
  // threads at once; allocates nothing after a thread's first call.
  bool MatchString(std::string_view subject) const;

  // The pattern as written.
  const std::string& String() const { return source_; }

 private:
  struct Code;
  static Result<std::shared_ptr<const Regexp>> CompileWith(std::string_view pattern, uint32_t options);
  Regexp(std::string source, Code* code) : source_(std::move(source)), code_(code) {}

  std::string source_;
  Code* code_;
};

using RegexpPtr = std::shared_ptr<const Regexp>;

}  // namespace ferrox::rules
