/*
 * Keeps the process clock corrected against an NTP server. ReCreateNTPService replaces the active
 * Service, whose loop queries the server, stores the measured offset with SetClockOffset and, when
 * asked, writes the server's time to the system clock. An exchange uses its own UDP socket or a
 * connection from a dialer; both ways build the packet with Request and leave the checks and the
 * arithmetic to ParseReply. One mutex guards the active service, another the test hooks.
 */
#include "ntp/service.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/process_clock.hpp"
#include "common/net/netip.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "log/log.hpp"
#include "platform/system_clock.hpp"
#include "tunnel/proxydialer.hpp"

namespace ferrox::ntp {
namespace {

constexpr int64_t kNtpToUnix = 2208988800LL;  // seconds from 1900 to 1970
constexpr Duration kExchangeTimeout = std::chrono::seconds(5);

std::mutex g_seams_mu;
ExchangeFunc g_exchange;
SetSystemTimeFunc g_set_system_time;

// The test seam when installed; else through `dialer` when there is one, else directly.
ExchangeFunc CurrentExchange(const constant::DialerPtr& dialer) {
  std::lock_guard lock(g_seams_mu);
  if (g_exchange) return g_exchange;
  if (!dialer) return ExchangeFunc(&Exchange);
  return [dialer](std::string server, Duration timeout) { return ExchangeThrough(dialer, std::move(server), timeout); };
}

Error WriteSystemTime(const Time& t) {
  SetSystemTimeFunc fn;
  {
    // The hook is copied under the lock and called after its release, so a slow hook holds up
    // nobody and may itself install another.
    std::lock_guard lock(g_seams_mu);
    fn = g_set_system_time;
  }
  return fn ? fn(t) : platform::SetSystemClock(t);
}

// Reads eight bytes in network order, highest first: 00 00 00 00 00 00 01 02 gives 258.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// One run of the service for one configuration. The loop holds a shared pointer to it, so the
// object outlives its replacement in g_active until the loop has ended.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string server, Duration interval, constant::DialerPtr dialer, bool sync)
      : server_(std::move(server)), interval_(interval), dialer_(std::move(dialer)), sync_system_time_(sync) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }

  void Start() {
    log::Infoln("NTP service start, sync system time is {}", sync_system_time_.load());
    common::runtime::Spawn(LoopUpdate(shared_from_this()), "ntp");
  }
  // Only signals the loop through the context and returns without waiting for it.
  void Stop() {
    log::Infoln("NTP service stop");
    cancel_();
  }

 private:
  static Task<void> LoopUpdate(std::shared_ptr<Service> self) {
    for (;;) {
      Error err = co_await self->Update();
      if (err) log::Warnln("Sync time failed: {}", err);
      {
        using namespace asio::experimental::awaitable_operators;
        // Whichever comes first ends the wait, so a stop need not sit out the interval. The first
        // update has already run by then.
        co_await (SleepFor(self->interval_) || self->ctx_->Done());
      }
      if (self->ctx_->IsDone()) break;
    }
    // A stopped service leaves no correction behind.
    SetClockOffset(Duration(0));
  }

  // Makes up to three attempts with no pause between them; the first success ends the update, and
  // after three failures the last error is returned.
  Task<Error> Update() {
    Error last;
    ExchangeFunc exchange = CurrentExchange(dialer_);
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto resp = co_await exchange(server_, kExchangeTimeout);
      if (!resp) {
        last = resp.error();
        // A failure after a stop is reported as success, so that the loop does not log a warning
        // for it.
        if (ctx_->IsDone()) co_return Error();
        continue;
      }
      const Duration offset = resp->offset;
      if (offset > Duration(0)) {
        log::Infoln("System clock is behind NTP time by {}", offset);
      } else if (offset < Duration(0)) {
        log::Infoln("System clock is ahead of NTP time by {}", -offset);
      }
      // Applied before the system clock is touched, so the correction holds even when that write
      // fails.
      SetClockOffset(offset);
      if (sync_system_time_.load()) {
        if (Error err = WriteSystemTime(resp->time)) {
          log::Errorln("Write time to system: {}", err);
          // A failed write, for instance for lack of rights, turns the writing off for the rest of
          // this service's life, so the error is not repeated at each interval. The update still
          // counts as successful.
          sync_system_time_.store(false);
        } else {
          const Time local = resp->time.Local();
          const int32_t off = local.Offset();
          // The sign is printed apart, so the division works on a positive number: -12600 seconds
          // gives 3 and 30, printed as -0330.
          const int32_t abs_off = off < 0 ? -off : off;
          log::Infoln("Sync system time success: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", local.Year(),
                      local.Month(), local.Day(), local.Hour(), local.Minute(), local.Second(), off < 0 ? '-' : '+',
                      abs_off / 3600, abs_off % 3600 / 60);
        }
      }
      co_return Error();
    }
    co_return last;
  }

  std::string server_;
  Duration interval_;
  constant::DialerPtr dialer_;  // none: the exchange's own UDP socket
  std::atomic<bool> sync_system_time_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
};

std::mutex g_ntp_mu;
std::shared_ptr<Service> g_active;

}  // namespace

uint64_t ToNtpTimestamp(const Time& t) {
  const uint64_t sec = static_cast<uint64_t>(t.Unix() + kNtpToUnix);
  // The low half counts fractions of 1/2^32 second: 500000000 ns becomes 0x80000000. Nanoseconds
  // stay below 2^30, so the shift fits in 64 bits.
  const uint64_t frac = (static_cast<uint64_t>(t.Nanosecond()) << 32) / 1000000000ULL;
  return (sec << 32) | frac;
}

Time FromNtpTimestamp(uint64_t ts) {
  const int64_t sec = static_cast<int64_t>(ts >> 32) - kNtpToUnix;
  // The reverse scaling: 0x80000000 gives 500000000 ns. Both directions round down, so a round
  // trip can lose a nanosecond.
  const int64_t nsec = static_cast<int64_t>(((ts & 0xFFFFFFFFULL) * 1000000000ULL) >> 32);
  return Time::FromUnix(sec, nsec);
}

namespace {

// A client request carrying `t1` as its transmit time.
std::array<uint8_t, 48> Request(const Time& t1) {
  std::array<uint8_t, 48> req{};
  req[0] = 0x23;  // leap 0, version 4, client mode
  // Bytes 40 to 47 are the transmit time, which a server copies into the origin field of its
  // reply.
  Store64(req.data() + 40, ToNtpTimestamp(t1));
  return req;
}

// The offset and server time of a reply to `req`, sent at `t1` and received at `t4`.
Result<Response> ParseReply(const std::array<uint8_t, 48>& req, std::span<const uint8_t> resp, const Time& t1,
                            const Time& t4) {
  // The fixed header is 48 bytes; anything after it is ignored.
  if (resp.size() < 48) return Error::New("invalid NTP response: too short");
  const int mode = resp[0] & 0x7;
  if (mode != 4 && mode != 5) return Error::New("invalid NTP response: not a server reply");
  // Byte 1 is the stratum; zero marks a refusal, whose times must not be used.
  if (resp[1] == 0) return Error::New("kiss of death received");
  // Ties the reply to this very request. The raw fields are compared, so rounding in the time
  // conversion plays no part.
  if (Load64(resp.data() + 24) != Load64(req.data() + 40)) return Error::New("invalid NTP response: origin mismatch");
  // With t1=100, t2=107, t3=108 and t4=105 seconds the offset is (7 + 3) / 2 = 5: the delay of 2
  // seconds each way cancels out. A positive offset means the local clock is behind.
  const Time t2 = FromNtpTimestamp(Load64(resp.data() + 32));
  const Time t3 = FromNtpTimestamp(Load64(resp.data() + 40));
  // ((t2 - t1) + (t3 - t4)) / 2
  const Duration offset = (t2.Sub(t1) + t3.Sub(t4)) / 2;
  return Response{offset, t3.UTC()};
}

}  // namespace

// Takes "ip:port" or "host:port". The timeout covers the wait for the reply, counted from the end
// of the send.
Task<Result<Response>> Exchange(std::string server, Duration timeout) {
  using asio::ip::udp;
  using namespace asio::experimental::awaitable_operators;
  auto ap = common::net::AddrPort::Parse(server);
  Executor ex = co_await asio::this_coro::executor;
  udp::endpoint ep;
  if (ap) {
    ep = udp::endpoint(asio::ip::make_address(ap->addr.String()), ap->port);
  } else {
    // A host name: resolve it with the system resolver.
    auto colon = server.rfind(':');
    if (colon == std::string::npos) co_return Error::Format("address {}: missing port in address", server);
    std::string host = server.substr(0, colon);
    // Brackets are stripped because the resolver expects the bare host.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    udp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(host, server.substr(colon + 1), asio::as_tuple(asio::use_awaitable));
    if (ec || results.empty()) co_return Error::Format("lookup {}: {}", host, ec ? ec.message() : "no address");
    ep = results.begin()->endpoint();
  }
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  if (ec) co_return Error::Format("dial udp {}: {}", server, ec.message());
  // Measured against the system clock: the offset replaces the one in force, it does not add to it.
  const Time t1 = GetClock().Now();
  const auto req = Request(t1);
  auto [wec, wn] = co_await sock.async_send_to(asio::buffer(req), ep, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return Error::Format("write udp {}: {}", server, wec.message());
  std::array<uint8_t, 512> resp{};
  udp::endpoint from;
  auto result = co_await (sock.async_receive_from(asio::buffer(resp), from, asio::as_tuple(asio::use_awaitable)) ||
                          SleepFor(timeout));
  // Index 1 means that the timer finished first; the pending receive has then been cancelled.
  if (result.index() == 1) co_return Error::Format("read udp {}: i/o timeout", server);
  auto [rec, rn] = std::get<0>(result);
  if (rec) co_return Error::Format("read udp {}: {}", server, rec.message());
  const Time t4 = GetClock().Now();
  co_return ParseReply(req, std::span<const uint8_t>(resp.data(), rn), t1, t4);
}

// The same exchange over a dialer's connection. The context limits the dial, and the deadline set
// afterwards limits the write and the read.
Task<Result<Response>> ExchangeThrough(constant::DialerPtr dialer, std::string server, Duration timeout) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), timeout);
  // Runs the cancel function on every way out, including the early returns.
  struct CancelAtEnd {
    context::CancelFunc& cancel;
    ~CancelAtEnd() { cancel(); }
  } cancel_at_end{cancel};
  auto dialed = co_await dialer->DialContext(ctx, "udp", server);
  if (!dialed) co_return dialed.error();
  common::net::ConnPtr conn = *dialed;
  conn->SetDeadline(common::net::DeadlineAfter(timeout));
  const Time t1 = GetClock().Now();
  const auto req = Request(t1);
  auto w = co_await conn->Write(std::as_bytes(std::span(req)));
  if (w.err) {
    conn->Close();
    co_return Error::Wrap(fmt::format("write udp {}", server), w.err);
  }
  std::array<uint8_t, 512> resp{};
  auto r = co_await conn->Read(std::as_writable_bytes(std::span(resp)));
  const Time t4 = GetClock().Now();
  conn->Close();
  // An error that arrives together with data is passed over: ParseReply judges the bytes.
  if (r.err && r.n == 0) co_return Error::Wrap(fmt::format("read udp {}", server), r.err);
  co_return ParseReply(req, std::span<const uint8_t>(resp.data(), r.n), t1, t4);
}

// Test hooks: a build without the tests leaves them out (FERROX_NO_TEST_SEAMS).
#ifndef FERROX_NO_TEST_SEAMS
void SetExchange(ExchangeFunc fn) {
  std::lock_guard lock(g_seams_mu);
  g_exchange = std::move(fn);
}

void SetSystemTimeWriter(SetSystemTimeFunc fn) {
  std::lock_guard lock(g_seams_mu);
  g_set_system_time = std::move(fn);
}
#endif  // FERROX_NO_TEST_SEAMS

void ReCreateNTPService(const std::string& address, int64_t interval_minutes, const std::string& dialer_proxy,
                        bool sync_system_time, const tunnel::TunnelPtr& tunnel) {
  // Held to the end, so two calls cannot interleave and leave two services running.
  std::lock_guard lock(g_ntp_mu);
  // Stopped before the settings are checked, so an empty address or an interval of zero or less
  // switches the service off.
  if (g_active) g_active->Stop();
  if (address.empty() || interval_minutes <= 0) return;
  constant::DialerPtr dialer;
  // Without a proxy name the dialer stays null, which CurrentExchange takes as a direct exchange.
  if (!dialer_proxy.empty()) dialer = tunnel::proxydialer::NewByName(tunnel, dialer_proxy);
  g_active = std::make_shared<Service>(address, std::chrono::minutes(interval_minutes), std::move(dialer),
                                       sync_system_time);
  g_active->Start();
}

}  // namespace ferrox::ntp
