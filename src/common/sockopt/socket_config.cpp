#include "common/sockopt/socket_config.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrox::common::sockopt {

namespace {

constexpr Duration kDefaultKeepAlive = 15s;
constexpr int kDefaultKeepAliveCount = 9;

int RoundUpSeconds(Duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(s < 1 ? 1 : s);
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
  if (::setsockopt(fd, level, option, &value, sizeof(value)) != 0) {
    return Error::Wrap("setsockopt", Error::FromErrno(errno));
  }
  return {};
}

bool SetsKeepAlive(Duration keep_alive, const KeepAliveConfig& cfg) {
  return cfg.enable || keep_alive >= Duration::zero();
}

bool KeepAliveWithinBounds(Duration keep_alive, const KeepAliveConfig& cfg) {
  // The kernel's bounds: MAX_TCP_KEEPIDLE and MAX_TCP_KEEPINTVL (seconds), MAX_TCP_KEEPCNT.
  constexpr int64_t kMaxSeconds = 32767;
  constexpr int kMaxCount = 127;
  const auto fits = [](Duration d) {
    return d < Duration::zero() || std::chrono::ceil<std::chrono::seconds>(d).count() <= kMaxSeconds;
  };
  if (!cfg.enable) return fits(keep_alive);
  return fits(cfg.idle) && fits(cfg.interval) && cfg.count <= kMaxCount;
}

Error ApplyKeepAlive(int fd, Duration keep_alive, const KeepAliveConfig& cfg) {
  KeepAliveConfig c = cfg;
  if (!c.enable) {
    if (keep_alive < Duration::zero()) return {};
    // Only the plain period is set: it serves as both idle time and probe interval.
    c = KeepAliveConfig{true, keep_alive, keep_alive, -1};
  }
  if (Error e = SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
  if (c.idle >= Duration::zero()) {
    Duration idle = c.idle == Duration::zero() ? kDefaultKeepAlive : c.idle;
    if (Error e = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, RoundUpSeconds(idle))) return e;
  }
  if (c.interval >= Duration::zero()) {
    Duration iv = c.interval == Duration::zero() ? kDefaultKeepAlive : c.interval;
    if (Error e = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, RoundUpSeconds(iv))) return e;
  }
  if (c.count >= 0) {
    int n = c.count == 0 ? kDefaultKeepAliveCount : c.count;
    if (Error e = SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, n)) return e;
  }
  return {};
}

}  // namespace ferrox::common::sockopt
