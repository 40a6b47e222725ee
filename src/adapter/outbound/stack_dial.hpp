// What the adapters that carry IP packets (WireGuard, MASQUE) share once their tunnel is up: the
// local addresses of the user-space stack from the `ip` and `ipv6` keys, and the engine's
// connections opened as TCP and UDP endpoints of that stack.
#pragma once

#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "common/netstack/stack.hpp"

namespace ferrox::adapter::outbound {

// `ip` ("/32" added without a "/") then `ipv6` ("/128" likewise); at least one is required.
Result<std::vector<common::net::Prefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6);

// The adapter's ResolveUDP: a record with a name and no IP gets one through the engine's resolver.
Task<Error> ResolveNameOnly(Base& adapter, ContextPtr ctx, MetadataPtr metadata);

// A TCP connection through `stack` to the record's destination, its name resolved first through
// the adapter's resolution when it has no IP.
Task<Result<constant::ConnPtr>> DialThroughStack(Base& adapter, common::netstack::Stack& stack, ContextPtr ctx,
                                                 MetadataPtr metadata);
// A UDP endpoint of `stack` for the record (resolved by the adapter's ResolveUDP first).
Task<Result<constant::PacketConnPtr>> ListenThroughStack(Base& adapter, common::netstack::Stack& stack,
                                                         ContextPtr ctx, MetadataPtr metadata);

}  // namespace ferrox::adapter::outbound
