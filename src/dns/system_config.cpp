/*
 * Turns a resolv.conf into a list of address strings, passing over lines it cannot use; only a
 * failed open is an error.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/net/netip.hpp"
#include "dns/system.hpp"

namespace ferrox::dns {

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Comments are cut even behind an address, so the address before one still counts.
    if (auto hash = line.find_first_of("#;"); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string key, value;
    if (!(fields >> key >> value) || key != "nameserver") continue;
    auto ip = common::net::IPAddr::TryParse(value);
    if (!ip) continue;
    if (ip->Is6() && !ip->Is4In6() && ip->data()[0] == 0xfe && ip->data()[1] == 0xc0) continue;
    // Unmapping comes before the repeat check, so an IPv4 address and its IPv4-mapped IPv6 form
    // count as one server.
    std::string text = ip->Is4In6() ? ip->Unmap().String() : ip->String();
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

}  // namespace ferrox::dns
