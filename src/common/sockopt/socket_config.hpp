// What a dial or a listen does to its socket before it connects or binds: keep-alive, the chain of
// control hooks (interface binding, address reuse), the local address. The dialer fills these from
// the process-wide settings; the socket layer applies them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "common/net/netip.hpp"

namespace ferrox::context {
class Context;
using ContextPtr = std::shared_ptr<Context>;
}  // namespace ferrox::context

namespace ferrox::common::sockopt {

// How the socket layer sets keep-alive on a TCP socket: idle and interval of 0 mean 15 s and a
// count of 0 means 9 probes; negative values leave the system's value.
struct KeepAliveConfig {
  bool enable = false;
  Duration idle{0};
  Duration interval{0};
  int count = 0;
};

// Called with the network ("tcp4", "udp6", …), the address (remote for a dial, local for a
// listen) and the socket descriptor, before the socket connects or binds.
using Control =
    std::function<Error(const context::ContextPtr& ctx, std::string_view network, std::string_view address, int fd)>;

struct SocketDialer {
  Duration keep_alive{0};  // the plain period; negative: keep-alive off
  KeepAliveConfig keep_alive_config;
  bool mptcp = false;  // multipath TCP is not available here: such a connection is plain TCP
  std::optional<net::AddrPort> local_addr;
  std::vector<Control> controls;  // run in the order added; the first error fails the socket
};

struct ListenConfig {
  Duration keep_alive{0};
  KeepAliveConfig keep_alive_config;
  std::vector<Control> controls;
};

// Runs the hooks in order; the first error stops the chain.
Error RunControls(const std::vector<Control>& controls, const context::ContextPtr& ctx, std::string_view network,
                  std::string_view address, int fd);

// Applies the keep-alive settings of a dialer or listen configuration to a TCP socket.
Error ApplyKeepAlive(int fd, Duration keep_alive, const KeepAliveConfig& cfg);
// What ApplyKeepAlive sets, worked out: keep-alive on, then each value that is not -1 (idle time
// and probe interval in whole seconds, probe count).
struct KeepAliveCalls {
  int idle = -1;
  int interval = -1;
  int count = -1;
  // Every value within the kernel's bounds: the calls cannot fail on an open TCP socket.
  bool WithinBounds() const;
};
// The calls for a dialer's or listen configuration's settings; nullopt when they set nothing.
std::optional<KeepAliveCalls> KeepAliveCallsOf(Duration keep_alive, const KeepAliveConfig& cfg);
Error ApplyKeepAliveCalls(int fd, const KeepAliveCalls& calls);

// An integer socket option; errors carry the option's name ("setsockopt: …").
Error SetIntOption(int fd, int level, int option, int value);

}  // namespace ferrox::common::sockopt
