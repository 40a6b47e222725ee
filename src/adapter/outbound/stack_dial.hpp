// What the adapters that carry IP packets (WireGuard, MASQUE) share once their tunnel is up: the
// local addresses of the user-space stack from the `ip` and `ipv6` keys, and the engine's
// connections opened as TCP and UDP endpoints of that stack.
#pragma once

#include <string>
#include <vector>

#include "adapter/outbound/base.hpp"
#include "component/resolver/resolver.hpp"
#include "common/netstack/stack.hpp"

namespace ferrox::adapter::outbound {

// `ip` ("/32" added without a "/") then `ipv6` ("/128" likewise); at least one is required.
Result<std::vector<common::net::Prefix>> LocalPrefixes(const std::string& ip, const std::string& ipv6);

// True when a prefix is IPv6 once an IPv4-mapped address is unmapped: the own resolver then asks
// for AAAA records too.
bool AnyIPv6(const std::vector<common::net::Prefix>& prefixes);

using ResolverPtr = std::shared_ptr<component::resolver::Resolver>;

// The adapter's own resolver for `remote-dns-resolve`: the servers of its `dns` list (the
// configuration's name-server syntax), whose queries travel through the adapter itself. They hold
// the adapter weakly: the adapter owns the resolver, and a strong path back would keep both alive
// for good. Null when `dns` is empty; the parser's error unchanged.
Result<ResolverPtr> NewTunnelResolver(const std::shared_ptr<Base>& adapter, const std::vector<std::string>& dns,
                                      bool ipv6);

// The adapter's ResolveUDP: a record with a name gets its IP from the adapter's own resolver when it
// has one (replacing an IP the record had), else, when it has no IP, from the engine's resolver.
Task<Error> ResolveNameOnly(Base& adapter, const ResolverPtr& own, ContextPtr ctx, MetadataPtr metadata);

// A TCP connection through `stack` to the record's destination. A record without an IP, or any
// record when the adapter has its own resolver, is dialled by name with the engine's dialer over
// the stack: the adapter's dial options, the own resolver (else the active one), and the resolved
// addresses tried as that dialer tries them (both families raced).
Task<Result<constant::ConnPtr>> DialThroughStack(Base& adapter, const ResolverPtr& own,
                                                 const common::netstack::StackPtr& stack, ContextPtr ctx,
                                                 MetadataPtr metadata);
// A UDP endpoint of `stack` for the record (resolved by the adapter's ResolveUDP first).
Task<Result<constant::PacketConnPtr>> ListenThroughStack(Base& adapter, common::netstack::Stack& stack,
                                                         ContextPtr ctx, MetadataPtr metadata);

}  // namespace ferrox::adapter::outbound
