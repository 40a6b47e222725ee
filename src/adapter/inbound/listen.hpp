// Every inbound TCP listener and UDP socket is opened here, from one process-wide listen
// configuration (TCP Fast Open, multipath TCP, keep-alive), after the listen address is checked:
// "localhost" becomes the loopback address, other hosts must be IP literals (names are never
// resolved for listening).
#pragma once

#include <string>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "context/context.hpp"

namespace ferrox::adapter::inbound {

// "invalid network address: <address>" for a host that is neither "localhost" nor an IP literal.
// Networks other than ip/ip4/ip6/tcp/udp and their 4/6 forms, a bare ":port" and a text that does
// not split pass unchanged.
Result<std::string> preResolve(std::string_view network, std::string_view address);

// A TCP listener with the shared settings; accepted connections run on `ex`. The network "unix"
// listens on a Unix-domain socket at the path `address` instead (mode 0600, see UnixListener).
Result<common::net::ListenerPtr> ListenContext(const Executor& ex, const context::ContextPtr& ctx,
                                               std::string_view network, std::string_view address);
// The same listener spread over the I/O threads for a server that accepts per shard
// (common::net::Listener::Shards): one socket per thread on the address, each connection accepted
// and served on one thread. Bind errors, port 0 and the settings are as ListenContext's; "unix"
// gives ListenContext's single socket.
Result<common::net::ListenerPtr> ListenPerThread(const context::ContextPtr& ctx, std::string_view network,
                                                 std::string_view address);
Result<common::net::ListenerPtr> Listen(const Executor& ex, std::string_view network, std::string_view address);
// A UDP socket (TCP Fast Open does not apply).
Result<common::net::PacketConnPtr> ListenPacketContext(const Executor& ex, const context::ContextPtr& ctx,
                                                       std::string_view network, std::string_view address);
Result<common::net::PacketConnPtr> ListenPacket(const Executor& ex, std::string_view network, std::string_view address);

// The named-pipe listener; each accepted connection has 256 KiB input and output buffers and
// byte-stream semantics.
// - Windows (listen_pipe_windows.cpp): `path` must start with \\.\pipe\; the pipe gets the security
//   descriptor LISTEN_NAMEDPIPE_SDDL gives in SDDL form, or when that is unset or empty generic read
//   and write for built-in users and the local system (kDefaultPipeSddl). A descriptor that does
//   not convert is the listen error. One pipe instance waits for a client at any time; each
//   client gets its own instance. The listener's address is Addr("pipe", path, 0).
// - Linux (listen_pipe.cpp): a Unix-domain stream socket at `path` (a relative path lies under the
//   home directory), which must pass the safe-path test. The owner-only file mode 0600 takes the
//   place of the security descriptor, so LISTEN_NAMEDPIPE_SDDL is not read.
inline constexpr std::string_view kDefaultPipeSddl = "D:PAI(A;OICI;GWGR;;;BU)(A;OICI;GWGR;;;SY)";
Result<common::net::ListenerPtr> ListenNamedPipe(const Executor& ex, std::string_view path);

}  // namespace ferrox::adapter::inbound
