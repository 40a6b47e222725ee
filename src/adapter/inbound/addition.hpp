// Additions: edits a listener applies to the record it builds, after the builder's own settings,
// in list order (a later one overwrites an earlier one).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "constant/metadata.hpp"

namespace ferrox::adapter::inbound {

using Addition = std::function<void(constant::Metadata&)>;

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions);

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string name);
Addition WithSpecialProxy(std::string name);
// The destination from a socket address (Metadata::SetRemoteAddr).
Addition WithDstAddr(common::net::Addr addr);
// SrcIP/SrcPort or InIP/InPort from a socket address (IPv4-mapped addresses unmapped); an address
// that does not convert changes nothing.
Addition WithSrcAddr(common::net::Addr addr);
Addition WithInAddr(common::net::Addr addr);
// What WithSrcAddr and WithInAddr apply, applied at once.
void SetSrcAddr(constant::Metadata& metadata, const common::net::Addr& addr);
void SetInAddr(constant::Metadata& metadata, const common::net::Addr& addr);
Addition Placeholder();

}  // namespace ferrox::adapter::inbound
