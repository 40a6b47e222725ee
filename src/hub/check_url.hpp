// The process-wide default URL-test address: groups parsed without a `url` of their own and delay
// tests without a URL use it; every setupConfig replaces it before the configuration is parsed.
#pragma once

#include <string>
#include <string_view>

namespace ferrox::hub {

inline constexpr std::string_view kBuiltinCheckURL = "https://www.gstatic.com/generate_204";

std::string DefaultCheckURL();
void SetDefaultCheckURL(std::string url);

}  // namespace ferrox::hub
