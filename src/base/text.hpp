// Text helpers for the printf-style verbs of user-visible texts: %q quoting and %v of lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ferrox {

// The text in double quotes, readable and unambiguous: \a \b \f \n \r \t \v \\ \" escaped, other control
// characters and every byte of invalid UTF-8 as \xNN, non-printable code points as \uNNNN or
// \UNNNNNNNN, printable Unicode kept as it is.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// True when the code point is printable (letters, marks, numbers, punctuation, symbols, and the
// ASCII space).
bool IsPrintRune(char32_t r);

// "%v" of a list: "[a b c]".
template <typename Range>
std::string FormatList(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}", item);
  }
  out += ']';
  return out;
}

// Decodes one UTF-8 sequence at `s`; returns the code point and its length, or length 0 for an
// invalid sequence (then the byte counts as one invalid byte).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD (a run of invalid bytes gives one replacement each).
std::string ToValidUTF8(std::string_view s);

}  // namespace ferrox
