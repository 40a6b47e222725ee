// Decoders of single JSON values into fresh values of the atomic cells' element types. Each fails
// with the decoder's error and leaves `out` alone; JSON null decodes to the zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace ferrox::common::atomic {

Error DecodeJSON(std::string_view json, bool& out);
// An integer number (no fraction, no exponent) in the signed 64-bit range.
Error DecodeJSON(std::string_view json, int64_t& out);
Error DecodeJSON(std::string_view json, std::string& out);
// An RFC 3339 text.
Error DecodeJSON(std::string_view json, Time& out);

}  // namespace ferrox::common::atomic
