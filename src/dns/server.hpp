// The engine's DNS server: UDP and TCP on the configured listen address, each query answered by
// the DNS service in force.
//
// UDP is served by one socket per I/O thread on the same address (SO_REUSEPORT), so the kernel
// spreads queries over every core. Each socket's loop takes datagrams by the batch and answers
// those the service has at hand (hosts, cached answers) itself, the replies leaving together; any
// other query is answered in a task of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "base/time.hpp"
#include "common/net/addr.hpp"
#include "component/resolver/resolver.hpp"

namespace ferrox::dns {

// Time limits and the query cap of one TCP connection.
inline constexpr Duration kTcpFirstQueryTimeout = std::chrono::seconds(2);
inline constexpr Duration kTcpIdleTimeout = std::chrono::seconds(8);
inline constexpr int kTcpMaxQueries = 128;

// Starts, keeps, restarts or stops the server (see the state notes in server.cpp). Never waits
// for a socket: the listeners open in tasks of their own.
void ReCreateServer(const std::string& addr, std::shared_ptr<component::resolver::Service> service);

// The bound addresses of the running listeners (empty until they are open); for tests.
std::optional<common::net::AddrPort> UdpListenAddrForTest();
std::optional<common::net::AddrPort> TcpListenAddrForTest();
// The listening loops and TCP connections still running (they end soon after a stop).
int RunningLoopsForTest();

// Answers one received message: the header checks of the server, then the service. No value
// means no reply is written.
Task<std::optional<std::vector<uint8_t>>> HandleRequest(std::span<const uint8_t> wire,
                                                        std::shared_ptr<component::resolver::Service> service);

}  // namespace ferrox::dns
