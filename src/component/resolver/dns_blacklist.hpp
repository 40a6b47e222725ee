// Server addresses that the operating system's DNS client must skip (the TUN device's own
// addresses while it runs).
#pragma once

#include <string>
#include <vector>

namespace ferrox::component::resolver {

void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
// True as soon as one of `addrs` is listed; false for an empty list.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs);

}  // namespace ferrox::component::resolver
