// Base64 in the four alphabets of RFC 4648 and the lenient decoders that subscription bodies, share
// links and packed configuration files are read with.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace ferrox::common::convert {

enum class Base64Alphabet {
  kStd,     // "+/" with "=" padding
  kURL,     // "-_" with "=" padding
  kRawStd,  // "+/" without padding ("=" is an error)
  kRawURL,  // "-_" without padding
};

// Decodes `text` in one alphabet. Carriage returns and line feeds are skipped wherever they stand;
// the unused low bits of the last character need not be zero.
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet);
// The same, keeping the whole quanta decoded before an error beside it.
std::pair<std::string, Error> Base64DecodePartial(std::string_view text, Base64Alphabet alphabet);
std::string Base64Encode(std::string_view data, Base64Alphabet alphabet);

// The first of the four alphabets (padded standard, padded URL-safe, unpadded standard, unpadded
// URL-safe) that decodes `data` to something non-empty, after removing spaces, CRs and LFs; `data`
// unchanged when none does.
std::string DecodeBase64(std::string_view data);

// Like DecodeBase64, but the first alphabet that decodes wins even with an empty result, and no
// alphabet decoding it is an error.
Result<std::string> tryDecodeBase64(std::string_view data);

// Padded standard (when the length is a multiple of 4), unpadded standard, padded URL-safe,
// unpadded URL-safe; as a last resort the padding is completed. No white space is removed.
Result<std::string> TryDecodeBase64(std::string_view text);

// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view text);

}  // namespace ferrox::common::convert
