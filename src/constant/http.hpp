// HTTP versions as ALPN names them.
#pragma once

#include <string>
#include <string_view>

namespace ferrox::constant {

using HTTPVersion = std::string;

inline constexpr std::string_view kHTTPVersion11 = "http/1.1";
inline constexpr std::string_view kHTTPVersion2 = "h2";
inline constexpr std::string_view kHTTPVersion3 = "h3";

}  // namespace ferrox::constant
