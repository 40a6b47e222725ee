// Text helpers: the printf-style verbs of user-visible texts (%q quoting and %v of lists), UTF-8
// decoding, and the ASCII case, white-space, trim and split helpers of protocol and configuration
// words.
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

// The Unicode simple case folding of `r`: the one code point every member of its case class
// folds to (final sigma, long s and the Kelvin sign fold with their letters); `r` itself when it
// has none.
char32_t SimpleFold(char32_t r);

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

// ASCII letters lower- or upper-cased, every other byte kept.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Equal when ASCII letters are compared without their case.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// The words of a boolean switch that read as true: "1", "t", "T", "true", "True", "TRUE".
bool IsTrueWord(std::string_view s);
// Without the leading and trailing bytes that occur in `cutset`.
std::string_view Trim(std::string_view s, std::string_view cutset);

// Every piece between separators, empty pieces included: "a,,b" gives three pieces, "" gives one
// empty piece. The pieces view `s`.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
inline std::vector<std::string_view> Split(std::string_view s, char sep) { return Split(s, std::string_view(&sep, 1)); }

}  // namespace ferrox
