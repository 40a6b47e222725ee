/*
 * Builds closures that each set one part of a connection record, and runs a list of them over a
 * record in order. Source and inbound addresses share one conversion that yields an unmapped IP
 * with its port, or nothing. Each closure owns its value and copies it out, so one addition can
 * serve many records.
 */
#include "adapter/inbound/addition.hpp"

namespace ferrox::adapter::inbound {

namespace {
// The IP and port of a socket address, through a blank record's conversion.
std::optional<common::net::AddrPort> AddrPortOf(const common::net::Addr& addr) {
  if (addr.IsEmpty()) return std::nullopt;
  // A socket's end, the usual case, converts as it is, without a blank record.
  if (const common::net::AddrPort* ap = addr.IP(); ap != nullptr && ap->port != 0 && ap->addr.IsValid()) {
    return common::net::AddrPort{ap->addr.Unmap(), ap->port};
  }
  // `SetRemoteAddr` writes the destination fields, so running it on the caller's record would
  // overwrite the real destination; a blank one takes the result instead.
  constant::Metadata scratch;
  if (scratch.SetRemoteAddr(addr)) return std::nullopt;
  return common::net::AddrPort{scratch.DstIP.Unmap(), scratch.DstPort};
}
}  // namespace

void ApplyAdditions(constant::Metadata& metadata, const std::vector<Addition>& additions) {
  for (const auto& a : additions) {
    // Calling an empty `std::function` throws, so unset entries are skipped.
    if (a) a(metadata);
  }
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition WithDstAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { m.SetRemoteAddr(addr); };
}
// IP and port change together or not at all.
void SetSrcAddr(constant::Metadata& m, const common::net::Addr& addr) {
  if (auto ap = AddrPortOf(addr)) {
    m.SrcIP = ap->addr;
    m.SrcPort = ap->port;
  }
}
void SetInAddr(constant::Metadata& m, const common::net::Addr& addr) {
  if (auto ap = AddrPortOf(addr)) {
    m.InIP = ap->addr;
    m.InPort = ap->port;
  }
}
Addition WithSrcAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetSrcAddr(m, addr); };
}
Addition WithInAddr(common::net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) { SetInAddr(m, addr); };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

}  // namespace ferrox::adapter::inbound
