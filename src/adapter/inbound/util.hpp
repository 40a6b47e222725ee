// The record builders every inbound uses: the destination its protocol named, the socket's
// addresses, then the listener's additions. A builder never fails: what does not convert stays
// unset.
#pragma once

#include <utility>

#include "adapter/inbound/addition.hpp"
#include "constant/adapters.hpp"
#include "constant/tunnel.hpp"
#include "transport/socks5/socks5.hpp"

namespace ferrox::adapter::inbound {

// A TCP connection whose destination came as a SOCKS address.
std::pair<common::net::ConnPtr, constant::MetadataPtr> NewSocket(const transport::socks5::Addr& target,
                                                                 common::net::ConnPtr conn, constant::Type type,
                                                                 const std::vector<Addition>& additions);
// A UDP datagram.
std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const transport::socks5::Addr& target,
                                                                   constant::UDPPacketPtr packet, constant::Type type,
                                                                   const std::vector<Addition>& additions);
// A plain HTTP request forwarded through `conn`; `source` is the client's socket.
std::pair<common::net::ConnPtr, constant::MetadataPtr> NewHTTP(const transport::socks5::Addr& target,
                                                               const common::net::Conn& source, common::net::ConnPtr conn,
                                                               const std::vector<Addition>& additions);
// An HTTP CONNECT request for `request_host` (the request URL's host part, "host[:port]").
std::pair<common::net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view request_host, common::net::ConnPtr conn,
                                                                const std::vector<Addition>& additions);

// The destination of a SOCKS address: IPv4, name (trailing dots removed) or IPv6 (IPv4-mapped
// unmapped); an empty or unknown address sets nothing.
void SetDestination(constant::Metadata& metadata, const transport::socks5::Addr& target);

}  // namespace ferrox::adapter::inbound
