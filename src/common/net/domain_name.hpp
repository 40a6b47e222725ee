// The syntax check for host names (RFC 1035 labels, with the underscore that service names use).
#pragma once

#include <string_view>

namespace ferrox::common::net {

// True for a syntactically valid domain name: 1 to 253 bytes (254 with a final dot), labels of 1 to
// 63 letters, digits, '_' or '-' that neither start nor end with '-', and not digits and dots alone
// (an IPv4 text is no domain name).
bool IsDomainName(std::string_view name);

}  // namespace ferrox::common::net
