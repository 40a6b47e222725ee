// The client side: authenticated TLS connections to the server, each carrying one session, kept
// in an idle pool so that later streams reuse a session instead of paying for new TCP and TLS
// handshakes. A periodic check on the clock seam closes sessions idle too long, keeping the
// newest few.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"
#include "common/net/conn.hpp"
#include "context/context.hpp"
#include "transport/anytls/session.hpp"

namespace ferrox::transport::anytls {

using context::ContextPtr;

inline constexpr size_t kPasswordHashSize = 32;
using PasswordHash = std::array<std::byte, kPasswordHashSize>;
PasswordHash HashPassword(std::string_view password);

// The first bytes a client writes inside TLS: the password hash, then a padding length and that
// many zero bytes, the length drawn from the scheme's packet 0.
std::vector<std::byte> AuthPacket(const PasswordHash& hash, const PaddingFactory& scheme);

struct PoolOptions {
  // Both 5 seconds or less become 30 seconds.
  Duration idle_check_interval{};
  Duration idle_timeout{};
  int min_idle_sessions = 0;
};

class SessionPool : public std::enable_shared_from_this<SessionPool> {
 public:
  // Makes one authenticated connection.
  using DialOut = std::function<Task<Result<common::net::ConnPtr>>(ContextPtr)>;

  struct Private {};
  SessionPool(Private, DialOut dial, PaddingHolderPtr padding, PoolOptions options);
  // Starts the periodic idle check on `ex`.
  static std::shared_ptr<SessionPool> New(const Executor& ex, DialOut dial, PaddingHolderPtr padding,
                                          PoolOptions options);

  // A stream on the newest idle session, else on a new one. It goes back to the pool when the
  // stream dies.
  Task<Result<StreamPtr>> CreateStream(ContextPtr ctx);
  // Closes every session; later streams fail with the closed-pipe error.
  Error Close();

  // Closes the sessions idle since before now − idle timeout, except the newest
  // min_idle_sessions, whose idle time starts again.
  void IdleCleanup();

  size_t IdleSessions() const;
  size_t LiveSessions() const;
  Duration IdleCheckInterval() const { return options_.idle_check_interval; }
  Duration IdleTimeout() const { return options_.idle_timeout; }

 private:
  Task<Result<SessionPtr>> CreateSession(ContextPtr ctx);
  SessionPtr TakeIdle();
  void ReturnToPool(const SessionPtr& session);
  static Task<void> Routine(std::weak_ptr<SessionPool> weak, Duration interval);

  const DialOut dial_;
  const PaddingHolderPtr padding_;
  const PoolOptions options_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> counter_{0};

  mutable std::mutex idle_mu_;
  std::map<uint64_t, SessionPtr> idle_;  // keyed by ~seq: the newest first
  mutable std::mutex sessions_mu_;
  std::unordered_map<uint64_t, SessionPtr> sessions_;
};

// One proxy server: streams through its sessions, each starting with the destination in SOCKS
// address form.
class Client {
 public:
  // Makes a TCP connection with TLS on it (the adapter's dialer and TLS settings).
  using DialTLS = std::function<Task<Result<common::net::ConnPtr>>(ContextPtr)>;
  Client(const Executor& ex, std::string_view password, DialTLS dial, PoolOptions options);
  ~Client();

  Task<Result<StreamPtr>> CreateProxy(ContextPtr ctx, std::span<const std::byte> destination);
  Error Close() { return pool_->Close(); }
  const std::shared_ptr<SessionPool>& pool() const { return pool_; }
  const PaddingHolderPtr& padding() const { return padding_; }

 private:
  const PasswordHash hash_;
  const PaddingHolderPtr padding_;
  std::shared_ptr<SessionPool> pool_;
};

}  // namespace ferrox::transport::anytls
