/*
 * Builds smux streams over KCP sessions for the dialing and the accepting side. Each constructor
 * completes its Config first, then derives the cipher and the KCP settings from it. On both sides
 * the stack is a KcpConn, a CompStream unless nocomp is set, and a mux session on top. OpenStream
 * takes slots in turn and dials only when the slot has no usable session; an expired session it
 * replaces moves to a list that a background task works off. Serve runs one task per session and
 * another per stream.
 */
#include "transport/kcp/tunnel.hpp"

#include <algorithm>

#include "common/frame/aead.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"
#include "transport/kcp/comp_stream.hpp"
#include "transport/mux/smux.hpp"

namespace ferrox::transport::kcp {
namespace {

namespace net = common::net;

// What a mode name stands for. FillDefaults copies all four values over the configured ones, so a
// mode listed below wins over an explicit interval or resend.
struct ModePreset {
  std::string_view name;
  int nodelay, interval, resend, nc;
};
constexpr ModePreset kModes[] = {
    {"normal", 0, 40, 2, 1},
    {"fast", 0, 30, 2, 1},
    {"fast2", 1, 20, 2, 1},
    {"fast3", 1, 10, 2, 1},
};

// How often expired client sessions are checked.
constexpr auto kScavengePeriod = std::chrono::seconds(5);

// Lets the constructors complete the settings inside their initializer lists, where cipher_ and
// session_ already read them.
Config Completed(Config c) {
  c.FillDefaults();
  return c;
}

// Zero or an empty string counts as not set, so an explicit datashard of 0 becomes 10. Fields that
// get no default, such as autoexpire, ratelimit and dscp, keep 0 as "off".
template <typename T>
void Default(T& field, T value) {
  if (field == T{}) field = std::move(value);
}

// The configuration's socket buffer sizes and DSCP mark, on a socket that has a descriptor; what
// the kernel refuses is left as it was.
void TuneSocket(const net::PacketConn& pc, const Config& config) {
  const int fd = pc.NativeHandle();
  if (fd < 0) return;
  const int size = config.sockbuf;
  common::net::sys::SetOption(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  common::net::sys::SetOption(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (config.dscp > 0) {
    // DSCP is the upper six bits of the TOS byte: 46 becomes 184.
    const int tos = config.dscp << 2;
    common::net::sys::SetOption(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
}

uint32_t RandomConv() {
  uint64_t r = 0;
  common::frame::RandomBytes(std::as_writable_bytes(std::span(&r, 1)));
  return static_cast<uint32_t>(r >> 32);
}

}  // namespace

void Config::FillDefaults() {
  // Must come before the default is filled in, after which the key is never empty.
  if (key.empty()) log::Warnln("kcp tunnel: no key configured, using the built-in default key");
  Default(key, std::string(kDefaultKey));
  Default(crypt, std::string("aes"));
  Default(mode, std::string("fast"));
  Default(conn, 1);
  Default(scavengettl, 600);
  Default(mtu, 1350);
  Default(sndwnd, 128);
  Default(rcvwnd, 512);
  Default(datashard, 10);
  Default(parityshard, 3);
  Default(interval, 50);
  Default(sockbuf, 4194304);
  Default(smuxver, 1);
  Default(smuxbuf, 4194304);
  Default(framesize, 8192);
  Default(streambuf, 2097152);
  Default(keepalive, 10);
  // Runs after the defaults, so an empty mode is already "fast" and the interval of 50 set above
  // becomes 30. A mode that is not listed matches nothing and leaves the four fields as
  // configured.
  for (const auto& m : kModes) {
    if (m.name != mode) continue;
    nodelay = m.nodelay;
    interval = m.interval;
    resend = m.resend;
    nc = m.nc;
  }
  if (!KnownCrypt(crypt)) crypt = "aes";
  if (smuxver > 2) {
    log::Warnln("unsupported smux version: {}", smuxver);
    smuxver = 2;
  }
  // Only warns; both values stay. With autoexpire 300 and scavengettl 600, a replaced session may
  // live 600 seconds past its expiry while successors expire after 300, so several old ones can
  // overlap.
  if (autoexpire != 0 && autoexpire < scavengettl) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Error Config::Validate() const {
  const std::pair<std::string_view, int> fields[] = {
      {"conn", conn}, {"autoexpire", autoexpire}, {"scavengettl", scavengettl}, {"mtu", mtu},
      {"ratelimit", ratelimit}, {"sndwnd", sndwnd}, {"rcvwnd", rcvwnd}, {"datashard", datashard},
      {"parityshard", parityshard}, {"dscp", dscp}, {"nodelay", nodelay}, {"interval", interval},
      {"resend", resend}, {"nc", nc}, {"sockbuf", sockbuf}, {"smuxver", smuxver}, {"smuxbuf", smuxbuf},
      {"framesize", framesize}, {"streambuf", streambuf}, {"keepalive", keepalive},
  };
  // Zero passes, since it still means "not set" at this point.
  for (const auto& [name, value] : fields) {
    if (value < 0) return Error::Format("kcp tunnel: {} may not be negative", name);
  }
  if (conn > 65535) return Error::New("kcp tunnel: conn may not exceed 65535");
  if (mtu > 1500) return Error::New("kcp tunnel: mtu may not exceed 1500");
  if (datashard + parityshard > static_cast<int>(kMaxShards)) {
    return Error::Format("kcp tunnel: datashard and parityshard may not exceed {} together", kMaxShards);
  }
  return {};
}

// The casts to unsigned types rely on Validate having refused negative values: an sndwnd of -1
// would become 4294967295.
SessionSettings Config::Session() const {
  SessionSettings s;
  s.arq.nodelay = nodelay;
  s.arq.interval = static_cast<uint32_t>(interval);
  s.arq.resend = static_cast<uint32_t>(resend);
  s.arq.no_congestion = nc != 0;
  s.arq.send_window = static_cast<uint32_t>(sndwnd);
  s.arq.receive_window = static_cast<uint32_t>(rcvwnd);
  s.arq.ack_nodelay = acknodelay;
  s.mtu = static_cast<size_t>(mtu);
  s.data_shards = static_cast<size_t>(datashard);
  s.parity_shards = static_cast<size_t>(parityshard);
  s.rate_limit = static_cast<uint64_t>(ratelimit);
  return s;
}

mux::SmuxOptions Config::Smux() const {
  return mux::SmuxOptions{
      .version = static_cast<uint8_t>(smuxver),
      .max_frame = static_cast<size_t>(std::clamp(framesize, 1, 65535)),
      .stream_buffer = static_cast<uint32_t>(streambuf),
  };
}

mux::SessionOptions Config::MuxOptions(bool client) const {
  mux::SessionOptions o;
  o.client = client;
  o.keep_alive = true;
  o.keep_alive_interval = std::chrono::seconds(keepalive);
  // Three missed intervals, but at least 30 seconds: keepalive 10 gives 30, 45 gives 135.
  o.keep_alive_timeout = std::chrono::seconds(keepalive >= 30 ? 3 * keepalive : 30);
  o.session_buffer = static_cast<size_t>(smuxbuf);
  return o;
}

Error Config::VerifyMux() const {
  if (smuxver != 1 && smuxver != 2) return Error::New("kcp tunnel: smux version must be 1 or 2");
  if (keepalive <= 0) return Error::New("kcp tunnel: keep-alive interval must be positive");
  if (framesize <= 0 || framesize > 65535) return Error::New("kcp tunnel: frame size must be 1 to 65535");
  if (smuxbuf <= 0) return Error::New("kcp tunnel: smux buffer must be positive");
  if (streambuf <= 0) return Error::New("kcp tunnel: stream buffer must be positive");
  // Lowering smuxbuf alone can trip this: 1048576 is less than the default streambuf of 2097152.
  if (streambuf > smuxbuf) return Error::New("kcp tunnel: stream buffer may not exceed the smux buffer");
  return {};
}

// Members initialize in declaration order, so config_ must stay declared before cipher_ and
// session_. A given `session` is used whole; mtu, ratelimit and the window sizes in `config` then
// have no effect on KCP.
Client::Client(Config config, std::optional<SessionSettings> session)
    : config_(Completed(std::move(config))), cipher_(config_.crypt, config_.key),
      session_(session ? *session : config_.Session()) {}

Client::~Client() { Close(); }

// Only sets a flag, which the scavenger reads when it next wakes, up to kScavengePeriod later.
void Client::Close() { closed_.store(true, std::memory_order_release); }

Task<Result<mux::SessionPtr>> Client::CreateSession(const DialPacket& dial) {
  // Checked before dialing, so that bad settings fail without opening a socket.
  if (Error e = config_.VerifyMux()) co_return e;
  auto dialed = co_await dial();
  if (!dialed) co_return dialed.error();
  auto [pc, remote] = std::move(*dialed);
  // Has to precede the Dial below, which takes `pc` away.
  TuneSocket(*pc, config_);
  auto kcp = KcpConn::Dial(RandomConv(), session_, cipher_, std::move(pc), std::move(remote));
  if (!kcp) co_return kcp.error();
  net::ConnPtr carrier = *kcp;
  if (!config_.nocomp) carrier = std::make_shared<CompStream>(carrier);
  co_return mux::Session::Start(carrier, std::make_unique<mux::SmuxCodec>(config_.Smux()), config_.MuxOptions(true));
}

Task<Result<net::ConnPtr>> Client::OpenStream(const DialPacket& dial) {
  // Spawning waits for the first call because weak_from_this does not work in the constructor. The
  // slots are never resized again, so the reference taken below stays valid across the dial.
  std::call_once(once_, [this] {
    slots_.resize(static_cast<size_t>(config_.conn));
    if (config_.autoexpire > 0) common::runtime::Spawn(Scavenger(weak_from_this()), "kcp scavenger");
  });
  auto guard = co_await conn_mu_.ScopedLock();
  if (!guard) co_return Error::Canceled();
  const Duration now = GetClock().Monotonic();
  Slot& slot = slots_[rr_ % slots_.size()];
  // A slot never used has expiry zero and so counts as expired too; hence the check for a session
  // before retiring it.
  const bool expired = config_.autoexpire > 0 && now > slot.expiry;
  if (!slot.session || slot.session->IsClosed() || expired) {
    // On failure the slot and rr_ stay unchanged, so the next call tries the same slot again.
    auto made = co_await CreateSession(dial);
    if (!made) co_return made.error();
    if (expired && slot.session && config_.autoexpire > 0) {
      std::lock_guard lock(scavenger_mu_);
      // The deadline counts from the expiry, not from this replacement. With autoexpire 300 and
      // scavengettl 600, a session made at 1000 expires at 1300 and is due for closing at 1900,
      // however late it was replaced.
      retired_.push_back({slot.session, slot.expiry + std::chrono::seconds(config_.scavengettl)});
    }
    slot.session = *made;
    slot.expiry = now + std::chrono::seconds(config_.autoexpire);
  }
  // Keeps the session alive once the lock is released, when another call may replace the slot's.
  mux::SessionPtr session = slot.session;
  ++rr_;
  // Released before Open, so that a slow stream does not hold up other callers.
  guard.Unlock();
  auto stream = co_await session->Open();
  if (!stream) co_return stream.error();
  co_return net::ConnPtr(*stream);
}

// Holds the client weakly while asleep, so this task does not keep it alive; it ends at the first
// wake after the client is gone or closed.
Task<void> Client::Scavenger(std::weak_ptr<Client> weak) {
  for (;;) {
    co_await SleepFor(kScavengePeriod);
    auto self = weak.lock();
    if (!self || self->closed_.load(std::memory_order_acquire)) co_return;
    const Duration now = GetClock().Monotonic();
    std::vector<mux::SessionPtr> expired;
    {
      std::lock_guard lock(self->scavenger_mu_);
      std::erase_if(self->retired_, [&](Retired& r) {
        if (r.session->IsClosed()) {
          log::Debugln("scavenger: session normally closed: {}", r.session->carrier()->LocalAddr().String());
          return true;
        }
        if (now < r.deadline) return false;
        // Collected here and closed after the lock is released, so that OpenStream never waits on
        // a Close.
        expired.push_back(r.session);
        return true;
      });
    }
    for (auto& s : expired) {
      log::Debugln("scavenger: session closed due to ttl: {}", s->carrier()->LocalAddr().String());
      s->Close();
    }
  }
}

Server::Server(Config config, std::optional<SessionSettings> session)
    : config_(Completed(std::move(config))), cipher_(config_.crypt, config_.key),
      session_(session ? *session : config_.Session()) {}

// Reads config_ for each new session, so the Server must outlive this task. Session and stream
// tasks hold their own copies and do not refer to it.
Task<Error> Server::Serve(net::PacketConnPtr pc, std::function<Task<void>(net::ConnPtr)> handler) {
  TuneSocket(*pc, config_);
  auto listener = std::make_shared<Listener>(pc, session_, cipher_);
  listener->Start();
  for (;;) {
    auto accepted = co_await listener->Accept();
    if (!accepted) {
      listener->Close();
      co_return accepted.error();
    }
    net::ConnPtr carrier = *accepted;
    if (!config_.nocomp) carrier = std::make_shared<CompStream>(carrier);
    auto session = mux::Session::Start(carrier, std::make_unique<mux::SmuxCodec>(config_.Smux()), config_.MuxOptions(false));
    // The lambda captures nothing and takes its state as parameters, which are copied into the
    // coroutine's frame; captures would die with the temporary lambda while the task still runs.
    common::runtime::Spawn(
        [](mux::SessionPtr session, std::function<Task<void>(net::ConnPtr)> handler) -> Task<void> {
          for (;;) {
            auto stream = co_await session->Accept();
            if (!stream) break;
            // The stream's task gets a handler of its own: a task made by calling `handler` refers
            // to that handler object, and this loop (with its copy) may end before the task does.
            common::runtime::Spawn(
                [](std::function<Task<void>(net::ConnPtr)> handler, net::ConnPtr stream) -> Task<void> {
                  co_await handler(std::move(stream));
                }(handler, *stream),
                "kcp stream");
          }
          // Reached once Accept fails.
          session->Close();
        }(session, handler),
        "kcp session");
  }
}

}  // namespace ferrox::transport::kcp
