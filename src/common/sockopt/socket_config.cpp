/*
 * Turns keep-alive settings into socket options in two steps: KeepAliveCallsOf works out plain
 * numbers without touching a socket, and ApplyKeepAliveCalls sets them. A caller may check
 * WithinBounds in between, while ApplyKeepAlive runs both steps without that check. RunControls
 * runs the hook chain, and no state is kept between calls.
 */
#include "common/sockopt/socket_config.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/net/socket_calls.hpp"

namespace ferrox::common::sockopt {

namespace {

constexpr Duration kDefaultKeepAlive = 15s;
constexpr int kDefaultKeepAliveCount = 9;

// Whole seconds, at least one; past the range of int, INT_MAX (which every bound refuses).
int RoundUpSeconds(Duration d) {
  // Rounds up, so 1500 ms gives 2 and 1 ms gives 1. The clamp works on 64 bits, before the cast to
  // int could change the value.
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, std::numeric_limits<int>::max()));
}

}  // namespace

Error RunControls(const std::vector<Control>& controls, const context::ContextPtr& ctx, std::string_view network,
                  std::string_view address, int fd) {
  for (const auto& c : controls) {
    if (Error e = c(ctx, network, address, fd)) return e;
  }
  return {};
}

Error SetIntOption(int fd, int level, int option, int value) {
  if (net::sys::SetOption(fd, level, option, &value, sizeof(value)) != 0) {
    return Error::Wrap("setsockopt", Error::FromErrno(errno));
  }
  return {};
}

std::optional<KeepAliveCalls> KeepAliveCallsOf(Duration keep_alive, const KeepAliveConfig& cfg) {
  KeepAliveConfig c = cfg;
  if (!c.enable) {
    // A negative period gives no calls at all: SO_KEEPALIVE stays as it is and is not cleared.
    if (keep_alive < Duration::zero()) return std::nullopt;
    // Only the plain period is set: it serves as both idle time and probe interval.
    c = KeepAliveConfig{true, keep_alive, keep_alive, -1};
  }
  // Zero becomes the default before rounding. An enabled config with idle 30 s, interval 0 and
  // count 0 gives 30, 15 and 9.
  const auto seconds = [](Duration d) {
    if (d < Duration::zero()) return -1;
    return RoundUpSeconds(d == Duration::zero() ? kDefaultKeepAlive : d);
  };
  const int count = c.count < 0 ? -1 : c.count == 0 ? kDefaultKeepAliveCount : c.count;
  return KeepAliveCalls{seconds(c.idle), seconds(c.interval), count};
}

bool KeepAliveCalls::WithinBounds() const {
  // The kernel's bounds: MAX_TCP_KEEPIDLE and MAX_TCP_KEEPINTVL (seconds), MAX_TCP_KEEPCNT.
  constexpr int kMaxSeconds = 32767;
  constexpr int kMaxCount = 127;
  // -1 passes too, since such a value is not set.
  return idle <= kMaxSeconds && interval <= kMaxSeconds && count <= kMaxCount;
}

Error ApplyKeepAliveCalls(int fd, const KeepAliveCalls& c) {
  // An error returns at once, and the options set before it stay in place.
  if (Error e = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
  if (c.idle >= 0) {
    if (Error e = SetIntOption(fd, IPPROTO_TCP, net::sys::kTcpKeepIdle, c.idle)) return e;
  }
  if (c.interval >= 0) {
    if (Error e = SetIntOption(fd, IPPROTO_TCP, net::sys::kTcpKeepInterval, c.interval)) return e;
  }
  if (c.count >= 0) {
    if (Error e = SetIntOption(fd, IPPROTO_TCP, net::sys::kTcpKeepCount, c.count)) return e;
  }
  return {};
}

Error ApplyKeepAlive(int fd, Duration keep_alive, const KeepAliveConfig& cfg) {
  const std::optional<KeepAliveCalls> calls = KeepAliveCallsOf(keep_alive, cfg);
  return calls ? ApplyKeepAliveCalls(fd, *calls) : Error{};
}

}  // namespace ferrox::common::sockopt
