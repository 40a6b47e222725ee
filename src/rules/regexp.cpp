#include "rules/regexp.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace ferrox::rules {

struct Regexp::Code {
  pcre2_code* code = nullptr;
};

namespace {

// One limit set for every match; read-only once built, so all threads share it.
pcre2_match_context* MatchContext() {
  static pcre2_match_context* ctx = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, Regexp::kMatchLimit);
    // The interpreter (used when the JIT is unavailable) also bounds its backtracking memory.
    pcre2_set_depth_limit(c, Regexp::kMatchLimit);
    pcre2_set_heap_limit(c, 4096);  // KiB
    return c;
  }();
  return ctx;
}

// Rules only ask whether there is a match, so one pair of offsets serves every pattern; one
// block per thread keeps matching free of allocations.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

Result<std::shared_ptr<const Regexp>> Regexp::CompileCaseless(std::string_view pattern) {
  return CompileWith(pattern, PCRE2_CASELESS);
}

Result<std::shared_ptr<const Regexp>> Regexp::Compile(std::string_view pattern) { return CompileWith(pattern, 0); }

Result<std::shared_ptr<const Regexp>> Regexp::CompileWith(std::string_view pattern, uint32_t options) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof(buf));
    return Error::Format("error parsing regexp: {} at offset {}: `{}`", reinterpret_cast<const char*>(buf),
                         offset, pattern);
  }
  // Without the JIT the interpreter still matches, under the same limits.
  (void)pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  return std::shared_ptr<const Regexp>(new Regexp(std::string(pattern), new Code{re}));
}

Regexp::~Regexp() {
  pcre2_code_free(code_->code);
  delete code_;
}

bool Regexp::MatchString(std::string_view subject) const {
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             ThreadMatchData(), MatchContext());
  // 0 means a match whose offsets did not fit the one-pair block: still a match.
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view subject, std::string_view repl) const {
  std::string out(subject.size() + repl.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    const int rc = pcre2_substitute(
        code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr,
        MatchContext(), reinterpret_cast<PCRE2_SPTR>(repl.data()), repl.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(len);  // the length the result needs, reported by the overflow option
      continue;
    }
    if (rc < 0) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof(buf));
      return Error::New(reinterpret_cast<const char*>(buf));
    }
    out.resize(len);
    return out;
  }
  return Error::New("replacement did not fit");
}

}  // namespace ferrox::rules
