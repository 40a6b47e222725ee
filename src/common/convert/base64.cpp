/*
 * Encodes and decodes base64 without shared mutable state. Base64DecodePartial does all the
 * decoding, and Base64Decode turns its outcome into all or nothing. The lenient decoders call
 * Base64Decode with one alphabet after another and stop at the first acceptable result, so the
 * order of attempts decides which reading wins. They differ in white space handling and in what
 * they return when every attempt fails.
 */
#include "common/convert/base64.hpp"

#include <algorithm>
#include <array>

namespace ferrox::common::convert {
namespace {

constexpr std::string_view kStdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or -1 outside the alphabet. The unsigned index keeps bytes
// above 127 from becoming negative.
constexpr std::array<int8_t, 256> MakeTable(std::string_view chars) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStdTable = MakeTable(kStdChars);
constexpr auto kURLTable = MakeTable(kURLChars);

bool IsPadded(Base64Alphabet a) { return a == Base64Alphabet::kStd || a == Base64Alphabet::kURL; }
bool IsURL(Base64Alphabet a) { return a == Base64Alphabet::kURL || a == Base64Alphabet::kRawURL; }

Error Corrupt(size_t at) { return Error::Format("bad base64 at byte {}", at); }

constexpr Base64Alphabet kOrder[] = {Base64Alphabet::kStd, Base64Alphabet::kURL, Base64Alphabet::kRawStd,
                                     Base64Alphabet::kRawURL};

// The decoder itself skips only CR and LF, so spaces must go here. Tabs stay and make decoding
// fail.
std::string WithoutWhiteSpace(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (char c : data)
    if (c != ' ' && c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  auto [out, err] = Base64DecodePartial(text, alphabet);
  // Whatever was decoded before the error is dropped.
  if (err) return err;
  return std::move(out);
}

// Collects 6 bits per character in acc and emits three bytes for every four characters. For padded
// "TWE=", the values 19, 22 and 4 leave have at 3 and pad at 1; shifting acc left by 6 gives
// 0x4D6100, whose top two bytes are "Ma".
std::pair<std::string, Error> Base64DecodePartial(std::string_view text, Base64Alphabet alphabet) {
  const auto& table = IsURL(alphabet) ? kURLTable : kStdTable;
  const bool padded = IsPadded(alphabet);
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;    // characters in the current quantum
  int pad = 0;     // "=" seen in the current quantum
  size_t last = 0;  // offset of the last character read, for the error text
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (pad > 0) {
      // After padding only the rest of the padding may follow.
      if (c != '=' || have + pad >= 4) return {std::move(out), Corrupt(i)};
      ++pad;
      continue;
    }
    // In the unpadded alphabets "=" falls through to the table, which rejects it.
    if (c == '=' && padded) {
      // One character carries only 6 bits, less than a byte, so padding needs at least two before
      // it.
      if (have < 2) return {std::move(out), Corrupt(i)};
      pad = 1;
      continue;
    }
    int v = table[c];
    if (v < 0) return {std::move(out), Corrupt(i)};
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  // Rejects incomplete padding such as "TQ=", where have is 2 and pad is 1.
  if (pad > 0 && have + pad != 4) return {std::move(out), Corrupt(last + 1)};
  if (have == 0) return {std::move(out), Error{}};
  // A lone trailing character is an error in every alphabet, a short quantum without "=" only in
  // the padded ones.
  if (have == 1 || (padded && pad == 0)) return {std::move(out), Corrupt(last + 1)};
  // Aligns the partial quantum to 24 bits, so the same shifts as above pick out its bytes.
  acc <<= 6 * (4 - have);
  out.push_back(static_cast<char>(acc >> 16));
  if (have == 3) out.push_back(static_cast<char>(acc >> 8));
  return {std::move(out), Error{}};
}

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  std::string_view chars = IsURL(alphabet) ? kURLChars : kStdChars;
  std::string out;
  // The exact padded length: 5 bytes give 8 characters. Unpadded output may be shorter.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(chars[(v >> s) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: one leftover byte yields two characters, two yield three.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(data[i + 1])) << 8 : 0);
    out.push_back(chars[(v >> 18) & 63]);
    out.push_back(chars[(v >> 12) & 63]);
    if (rest == 2) out.push_back(chars[(v >> 6) & 63]);
    if (IsPadded(alphabet)) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

std::string DecodeBase64(std::string_view data) {
  if (data.empty()) return std::string(data);
  std::string clean = WithoutWhiteSpace(data);
  for (auto alphabet : kOrder) {
    auto decoded = Base64Decode(clean, alphabet);
    // An empty result does not count, so input of nothing but white space comes back unchanged.
    if (decoded && !decoded->empty()) return std::move(*decoded);
  }
  return std::string(data);
}

Result<std::string> tryDecodeBase64(std::string_view data) {
  if (data.empty()) return Error::New("empty base64 data");
  std::string clean = WithoutWhiteSpace(data);
  Error last;
  for (auto alphabet : kOrder) {
    auto decoded = Base64Decode(clean, alphabet);
    if (decoded) return decoded;
    // When all fail, the caller gets the error of the last alphabet tried, unpadded URL-safe.
    last = decoded.error();
  }
  return last;
}

Result<std::string> TryDecodeBase64(std::string_view text) {
  Result<std::string> attempt = Error::New("bad base64 at byte 0");
  // The length includes line breaks: "TWE=" plus a line feed has 5 characters, skips this attempt
  // and is decoded by the padded URL-safe one.
  if (text.size() % 4 == 0) {
    attempt = Base64Decode(text, Base64Alphabet::kStd);
    if (attempt) return attempt;
  }
  for (auto alphabet : {Base64Alphabet::kRawStd, Base64Alphabet::kURL, Base64Alphabet::kRawURL}) {
    attempt = Base64Decode(text, alphabet);
    if (attempt) return attempt;
  }
  if (text.size() % 4 != 0) {
    std::string padded(text);
    // Rescues partly padded text: "TQ=" fails every attempt above, then becomes "TQ==" and decodes
    // to "M".
    padded.append(4 - text.size() % 4, '=');
    return Base64Decode(padded, Base64Alphabet::kStd);
  }
  // Reached only when the length is a multiple of 4; holds the unpadded URL-safe error.
  return attempt;
}

// Padding and all other characters stay, so the length does not change.
std::string urlSafe(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

}  // namespace ferrox::common::convert
