/*
 * Opens proxy streams over pooled sessions. CreateProxy takes a stream from the pool and writes
 * the destination on it; the pool reuses an idle session or dials, authenticates and starts a new
 * one. Two hooks keep the maps current: a stream's end puts its session into idle_, a session's
 * end removes it from idle_ and sessions_. Each map has its own mutex, and sessions are closed
 * with neither held, because their hook locks both.
 */
#include "transport/anytls/client.hpp"

#include <openssl/sha.h>

#include <exception>

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"

namespace ferrox::transport::anytls {

using common::net::ErrClosedPipe;

namespace {

constexpr Duration kShortestIdleSetting = std::chrono::seconds(5);
constexpr Duration kDefaultIdleSetting = std::chrono::seconds(30);

PoolOptions Normalised(PoolOptions o) {
  // Zero, negative and exactly 5 s are all replaced by 30 s; 6 s stays as set.
  if (o.idle_timeout <= kShortestIdleSetting) o.idle_timeout = kDefaultIdleSetting;
  if (o.idle_check_interval <= kShortestIdleSetting) o.idle_check_interval = kDefaultIdleSetting;
  return o;
}

}  // namespace

PasswordHash HashPassword(std::string_view password) {
  PasswordHash h;
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         reinterpret_cast<unsigned char*>(h.data()));
  return h;
}

std::vector<std::byte> AuthPacket(const PasswordHash& hash, const PaddingFactory& scheme) {
  const auto sizes = scheme.GenerateRecordPayloadSizes(0);
  // The length field holds 16 bits; a larger drawn size is cut to what it can say.
  const size_t pad = sizes.empty() || sizes.front() <= 0 ? 0 : std::min<size_t>(sizes.front(), 0xffff);
  std::vector<std::byte> out(hash.begin(), hash.end());
  // The length is big-endian: a pad of 30 is written as 00 1e, and the packet comes to 32 + 2 + 30
  // = 64 bytes.
  out.push_back(std::byte(pad >> 8));
  out.push_back(std::byte(pad));
  out.resize(out.size() + pad);
  return out;
}

namespace {

// The TLS connection with the authentication packet written, ready for a session.
Task<Result<common::net::ConnPtr>> DialAndAuthenticate(Client::DialTLS dial, PasswordHash hash,
                                                       PaddingHolderPtr padding, ContextPtr ctx) {
  CO_TRY(auto conn, co_await dial(std::move(ctx)));
  // The scheme is loaded after the dial, so an update that came in meanwhile already decides this
  // packet's padding.
  const auto packet = AuthPacket(hash, *padding->Load());
  if (IoResult w = co_await conn->Write(packet); w.err) {
    conn->Close();
    co_return w.err;
  }
  co_return conn;
}

}  // namespace

// ---- SessionPool ----

SessionPool::SessionPool(Private, DialOut dial, PaddingHolderPtr padding, PoolOptions options)
    : dial_(std::move(dial)), padding_(std::move(padding)), options_(Normalised(options)) {}

std::shared_ptr<SessionPool> SessionPool::New(const Executor& ex, DialOut dial, PaddingHolderPtr padding,
                                              PoolOptions options) {
  auto p = std::make_shared<SessionPool>(Private{}, std::move(dial), std::move(padding), options);
  // The routine receives a weak pointer, so the idle check does not keep the pool alive.
  common::runtime::Spawn(ex, Routine(p, p->options_.idle_check_interval), "anytls idle check");
  return p;
}

Task<void> SessionPool::Routine(std::weak_ptr<SessionPool> weak, Duration interval) {
  for (;;) {
    co_await SleepFor(interval);
    // The strong reference is taken after the sleep and dropped at the end of each round; a pool
    // released in between ends the loop at the next tick.
    auto self = weak.lock();
    if (!self || self->closed_.load(std::memory_order_acquire)) co_return;
    try {
      self->IdleCleanup();
    } catch (const std::exception& e) {
      log::Errorln("[BUG] {} {}", e.what(), "(no stack)");
      co_return;
    }
  }
}

// Removes the newest idle session from the map, so no second caller can take it while its stream
// is open. The newest comes first because ~7 is smaller than ~3.
SessionPtr SessionPool::TakeIdle() {
  std::lock_guard lock(idle_mu_);
  if (idle_.empty()) return nullptr;
  auto it = idle_.begin();
  SessionPtr s = std::move(it->second);
  idle_.erase(it);
  return s;
}

Task<Result<StreamPtr>> SessionPool::CreateStream(ContextPtr ctx) {
  if (closed_.load(std::memory_order_acquire)) co_return ErrClosedPipe();
  SessionPtr session = TakeIdle();
  if (!session) {
    auto made = co_await CreateSession(std::move(ctx));
    if (!made) co_return Error::Wrap("failed to create session", made.error());
    session = std::move(*made);
  }
  auto stream = co_await session->OpenStream();
  if (!stream) {
    // Closing runs the session's die hook, which takes it out of sessions_.
    session->Close();
    co_return Error::Wrap("failed to create stream", stream.error());
  }
  // The hook holds both the session and the pool weakly, so a stream that lingers keeps neither of
  // them alive.
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::weak_ptr<Session> weak_session = session;
  (*stream)->SetDieHook([weak, weak_session] {
    auto s = weak_session.lock();
    if (!s || s->IsClosed()) return;
    auto pool = weak.lock();
    // Without an open pool nobody would reuse or expire the session, so it is closed here.
    if (!pool || pool->closed_.load(std::memory_order_acquire)) {
      s->Close();
      return;
    }
    pool->ReturnToPool(s);
  });
  co_return std::move(*stream);
}

void SessionPool::ReturnToPool(const SessionPtr& session) {
  std::lock_guard lock(idle_mu_);
  // idle_since is written under idle_mu_, the lock IdleCleanup reads it under.
  session->idle_since = GetClock().Monotonic();
  idle_[~session->seq] = session;
}

Task<Result<SessionPtr>> SessionPool::CreateSession(ContextPtr ctx) {
  CO_TRY(auto conn, co_await dial_(std::move(ctx)));
  auto session = Session::StartClient(std::move(conn), padding_);
  // Numbers start at 1 and grow with each new session, which is what makes ~seq sort by age.
  session->seq = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const uint64_t seq = session->seq;
  std::weak_ptr<SessionPool> weak = weak_from_this();
  // Captures the number and not the session: a shared pointer in the session's own hook would be a
  // cycle. The two mutexes are taken one after the other, never nested.
  session->SetDieHook([weak, seq] {
    auto pool = weak.lock();
    if (!pool) return;
    {
      std::lock_guard lock(pool->idle_mu_);
      pool->idle_.erase(~seq);
    }
    std::lock_guard lock(pool->sessions_mu_);
    pool->sessions_.erase(seq);
  });
  {
    std::lock_guard lock(sessions_mu_);
    sessions_[seq] = session;
  }
  co_return session;
}

Error SessionPool::Close() {
  // Set before the sessions are closed, so that streams ending from now on do not put their
  // sessions back into idle_.
  closed_.store(true, std::memory_order_release);
  std::unordered_map<uint64_t, SessionPtr> sessions;
  {
    std::lock_guard lock(sessions_mu_);
    // The map is emptied under the lock and the sessions closed after it: each Close runs the
    // hook, which locks sessions_mu_ again and would deadlock.
    sessions.swap(sessions_);
  }
  for (auto& [seq, s] : sessions) s->Close();
  return {};
}

void SessionPool::IdleCleanup() {
  const Duration now = GetClock().Monotonic();
  const Duration cutoff = now - options_.idle_timeout;
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lock(idle_mu_);
    int kept = 0;
    // Walks from the newest session to the oldest. With a 30 s timeout, now = 100 s and a minimum
    // of 2, idle times of 90, 60 and 50 s keep the first, restart the second at 100 and expire the
    // third.
    for (auto it = idle_.begin(); it != idle_.end();) {
      SessionPtr& s = it->second;
      if (s->idle_since >= cutoff) {
        ++kept;
      } else if (kept < options_.min_idle_sessions) {
        s->idle_since = now;
        ++kept;
      } else {
        expired.push_back(std::move(s));
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
  }
  // Closed after idle_mu_ is released, since the die hook takes that mutex.
  for (auto& s : expired) s->Close();
}

size_t SessionPool::IdleSessions() const {
  std::lock_guard lock(idle_mu_);
  return idle_.size();
}

size_t SessionPool::LiveSessions() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// ---- Client ----

Client::Client(const Executor& ex, std::string_view password, DialTLS dial, PoolOptions options)
    : hash_(HashPassword(password)), padding_(std::make_shared<PaddingHolder>()) {
  // The closure owns copies of the hash and the holder pointer and never refers back to the
  // client, so the pool may outlive it.
  auto dial_out = [hash = hash_, padding = padding_, dial = std::move(dial)](ContextPtr ctx) {
    return DialAndAuthenticate(dial, hash, padding, std::move(ctx));
  };
  pool_ = SessionPool::New(ex, std::move(dial_out), padding_, options);
}

// Dropping the pointer would not be enough: the receive loop of each session holds a reference of
// its own, so sessions must be closed explicitly.
Client::~Client() { pool_->Close(); }

Task<Result<StreamPtr>> Client::CreateProxy(ContextPtr ctx, std::span<const std::byte> destination) {
  CO_TRY(auto stream, co_await pool_->CreateStream(std::move(ctx)));
  if (IoResult w = co_await stream->Write(destination); w.err) {
    stream->Close();
    co_return w.err;
  }
  co_return stream;
}

}  // namespace ferrox::transport::anytls
