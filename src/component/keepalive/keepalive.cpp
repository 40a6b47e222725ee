/*
 * Writes the general keep-alive settings into dialers and listen configurations, and passes the
 * disable switch on to registered callbacks. Both setters go through one template, which reads the
 * settings at the time of the call. The callbacks sit in a process-wide map behind a shared mutex:
 * announcing takes it shared, adding and removing take it exclusively.
 */
#include "component/keepalive/keepalive.hpp"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "constant/settings.hpp"

namespace ferrox::component::keepalive {

using common::sockopt::KeepAliveConfig;

namespace {

struct Subscribers {
  std::shared_mutex mu;
  // Ids count up and are not reused, so a late unsubscribe cannot remove another subscriber.
  uint64_t next = 1;
  std::map<uint64_t, std::function<void(bool)>> fns;
};

Subscribers& TheSubscribers() {
  static Subscribers s;
  return s;
}

template <typename Target>
void Apply(Target& t) {
  constant::ReadSettings([&t](const constant::Settings& s) {
    if (s.disable_keep_alive) {
      t.keep_alive = Duration(-1);
      t.keep_alive_config.enable = false;
      return;
    }
    // The last value follows the probe: 0 where a per-socket count is accepted, -1 where it is
    // not.
    t.keep_alive_config =
        KeepAliveConfig{true, s.keep_alive_idle, s.keep_alive_interval, SupportTCPKeepAliveCount() ? 0 : -1};
  });
}

}  // namespace

void AnnounceKeepAliveSwitch(bool disable) {
  auto& s = TheSubscribers();
  std::shared_lock lock(s.mu);
  for (const auto& [id, fn] : s.fns) {
    // Subscribers take their own locks; none may hold up the configuration task.
    asio::post(common::runtime::IoExecutor(), [fn = fn, disable] { fn(disable); });
  }
}

uint64_t SubscribeKeepAliveSwitch(std::function<void(bool)> fn) {
  auto& s = TheSubscribers();
  std::unique_lock lock(s.mu);
  uint64_t id = s.next++;
  s.fns.emplace(id, std::move(fn));
  return id;
}

// A call already posted holds its own copy of the function, so it may still run after this
// returns.
void UnsubscribeKeepAliveSwitch(uint64_t id) {
  auto& s = TheSubscribers();
  std::unique_lock lock(s.mu);
  s.fns.erase(id);
}

bool SupportTCPKeepAliveCount() {
  static const bool supported = [] {
    namespace sys = common::net::sys;
    int fd = sys::OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return true;  // keep-alive count is part of every Linux TCP stack
    int one = 1;
    // Only ENOPROTOOPT counts as unsupported. The error is looked at only when the call failed,
    // and before closing the socket can change it.
    bool ok = sys::SetOption(fd, IPPROTO_TCP, sys::kTcpKeepCount, &one, sizeof(one)) == 0 || errno != ENOPROTOOPT;
    sys::CloseSocket(fd);
    return ok;
  }();
  return supported;
}

void SetNetDialer(common::sockopt::SocketDialer& d) { Apply(d); }
void SetNetListenConfig(common::sockopt::ListenConfig& lc) { Apply(lc); }

Error RawConnReuseaddr(int fd) { return common::sockopt::SetIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

common::sockopt::Control ReuseaddrControl() {
  return [](const context::ContextPtr&, std::string_view, std::string_view, int fd) { return RawConnReuseaddr(fd); };
}

}  // namespace ferrox::component::keepalive
