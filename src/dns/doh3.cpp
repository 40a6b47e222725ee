/*
 * Carries HTTPS requests over a small pool of HTTP/3 connections, and decides by a race whether
 * QUIC is worth using at all. A request first obtains a connection on the pool's strand, where
 * dials are counted, and then makes its round trip outside it. The connection list has its own
 * mutex because closing the pool can happen off the strand. The race is independent of the pool:
 * it opens throwaway connections and reports only which protocol to use.
 */
#include "dns/doh3.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/tls/stream.hpp"
#include "dns/doq.hpp"
#include "dns/exchange.hpp"
#include "log/log.hpp"

namespace ferrox::dns {

namespace {

namespace http = component::http;

// Connections per server, and the requests one carries before a second is worth opening.
constexpr size_t kMaxH3Conns = 2;
constexpr size_t kH3Busy = 64;
constexpr size_t kMaxBodyBytes = 64 * 1024;

class H3Pool final : public DoH3Transport, public std::enable_shared_from_this<H3Pool> {
 public:
  H3Pool(tunnel::DNSDialerPtr dialer, std::string addr, std::string server_name, bool skip)
      : dialer_(std::move(dialer)), addr_(std::move(addr)), server_name_(std::move(server_name)), skip_(skip),
        strand_(common::runtime::MakeStrand(common::runtime::IoExecutor())), wake_(strand_) {
    // The timer never expires by itself: waiters in Acquire sleep until a finished dial cancels
    // it.
    wake_.expires_at(asio::steady_timer::time_point::max());
  }
  ~H3Pool() override { Close(); }

  Task<Result<http::Response>> Do(context::ContextPtr ctx, http::Request request) override {
    auto u = common::url::Parse(request.target);
    if (!u) co_return u.error();
    std::string path = !u->raw_path.empty() ? u->raw_path : !u->path.empty() ? u->path : std::string(1, '/');
    if (!u->raw_query.empty()) path += "?" + u->raw_query;
    // Acquire runs on the strand whatever executor the caller is on, which lets it use dialing_
    // without a lock. The shared pointer keeps the pool alive while a dial is pending.
    auto client = co_await asio::co_spawn(strand_, Acquire(shared_from_this(), ctx), asio::use_awaitable);
    if (!client) co_return client.error();
    co_return co_await (*client)->RoundTrip(ctx, std::move(request), "https", u->host, path, kMaxBodyBytes);
  }

  void Close() override {
    std::vector<http::H3ClientPtr> conns;
    {
      // The list is emptied under the lock but the connections are closed after it is released, so
      // their Close never runs with mu_ held.
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) c->Close();
  }

 private:
  // A usable connection, opened when there is none (or every one is busy and the cap allows).
  // Runs on the pool's strand, so dials in progress count against the cap.
  static Task<Result<http::H3ClientPtr>> Acquire(std::shared_ptr<H3Pool> self, context::ContextPtr ctx) {
    for (;;) {
      http::H3ClientPtr best;
      size_t count = 0;
      {
        std::lock_guard lock(self->mu_);
        // Dead connections go first, so they neither get chosen nor take up a place under the cap.
        std::erase_if(self->conns_, [](const http::H3ClientPtr& c) { return !c->Usable(); });
        for (auto& c : self->conns_) {
          if (!best || c->Active() < best->Active()) best = c;
        }
        count = self->conns_.size();
      }
      // Dials in progress count as connections. With one open and one being dialed, 1 + 1 is not
      // below 2, so there is no room and the open one is used even with 64 or more requests. With
      // 63 it is used whether there is room or not.
      const bool room = count + self->dialing_ < kMaxH3Conns;
      if (best && (best->Active() < kH3Busy || !room)) co_return best;
      if (room) {
        // Counted before the dial suspends, so that another Acquire running meanwhile sees the
        // place as taken.
        ++self->dialing_;
        auto conn = co_await DialDnsQuic(ctx, self->dialer_, self->addr_, self->server_name_,
                                         std::string(http::kAlpnH3), self->skip_, /*early_data=*/true, self->tokens_);
        --self->dialing_;
        // Wakes every waiter, after a failed dial too, since one of them may now use the freed
        // place. They resume on the strand only once this coroutine has left it, by which time a
        // new connection is in the list.
        self->wake_.cancel();
        if (!conn) co_return conn.error();
        auto client = http::H3Client::Start(*conn);
        std::lock_guard lock(self->mu_);
        self->conns_.push_back(client);
        co_return client;
      }
      // Both slots are being dialed: wait for one of them.
      if (ctx->IsDone()) co_return ctx->Err();
      // Cancellation is the normal way to wake, so as_tuple returns it as a value instead of
      // throwing. The loop then looks at the pool afresh.
      co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  tunnel::DNSDialerPtr dialer_;
  std::string addr_;
  std::string server_name_;
  bool skip_;
  // The server's address tokens, for the pool's life (a new connection shows one).
  transport::quic::TokenStorePtr tokens_ = std::make_shared<transport::quic::TokenStore>(1, 10);
  Executor strand_;
  asio::steady_timer wake_;
  size_t dialing_ = 0;  // on the strand
  std::mutex mu_;
  std::vector<http::H3ClientPtr> conns_;
};

}  // namespace

// Starts both probes detached and returns at the first result. The slower one runs on and its
// result is dropped, which is why the race state is shared and not on this frame.
Task<Error> ProbeH3(context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string addr, std::string server_name,
                    bool skip_verify, component::tls::ConfigPtr tls) {
  struct Race {
    std::mutex mu;
    bool done = false;
    bool quic_first = false;
    Error err;
    common::runtime::Event ready;
    // Keeps the first result only.
    void Finish(bool quic, Error e) {
      {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        quic_first = quic;
        err = std::move(e);
      }
      ready.Set();
    }
  };
  auto race = std::make_shared<Race>();
  const Duration start = GetClock().Monotonic();
  // The values are passed as parameters, not captured: the coroutine frame copies parameters,
  // while captures would die with the temporary lambda.
  common::runtime::Spawn(
      [](std::shared_ptr<Race> race, context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string addr,
         std::string name, bool skip, Duration start) -> Task<void> {
        auto c = co_await DialDnsQuic(ctx, dialer, addr, name, std::string(http::kAlpnH3), skip);
        if (!c) {
          // A quick QUIC failure settles the race for HTTP/2 without waiting for the TLS probe.
          race->Finish(true, c.error());
          co_return;
        }
        (*c)->Close(0);
        log::Debugln("elapsed on establishing a QUIC connection: {}", FormatDuration(GetClock().Monotonic() - start));
        race->Finish(true, {});
      }(race, ctx, dialer, addr, server_name, skip_verify, start),
      "doh3 quic probe");
  common::runtime::Spawn(
      [](std::shared_ptr<Race> race, context::ContextPtr ctx, tunnel::DNSDialerPtr dialer, std::string addr,
         std::string name, component::tls::ConfigPtr tls, Duration start) -> Task<void> {
        // One limit of ten seconds covers both the TCP connection and the handshake.
        auto [tctx, cancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
        auto tcp = co_await dialer->DialContext(tctx, "tcp", addr);
        if (!tcp) {
          cancel();
          race->Finish(false, Error::WrapText("opening TLS connection: " + tcp.error().Message(), tcp.error()));
          co_return;
        }
        // The configuration is shared with the HTTP client, so the server name is set on a copy.
        auto config = std::make_shared<component::tls::Config>(*tls);
        config->server_name = name;
        auto stream = component::tls::Stream::Client(*tcp, config);
        Error err = stream ? Error{} : stream.error();
        if (!err) {
          // Turns the plain Error of Handshake into the Result that AwaitOrDone works with; the
          // true value carries no meaning.
          auto shake = [](component::tls::StreamPtr s) -> Task<Result<bool>> {
            if (Error e = co_await s->Handshake()) co_return e;
            co_return true;
          }(*stream);
          auto r = co_await AwaitOrDone<bool>(tctx, std::move(shake));
          if (!r) err = r.error();
        }
        cancel();
        (*tcp)->Close();
        if (err) {
          race->Finish(false, Error::WrapText("opening TLS connection: " + err.Message(), err));
          co_return;
        }
        log::Debugln("elapsed on establishing a TLS connection: {}", FormatDuration(GetClock().Monotonic() - start));
        race->Finish(false, {});
      }(race, ctx, dialer, addr, server_name, tls, start),
      "doh3 tls probe");
  co_await race->ready.Wait();
  std::lock_guard lock(race->mu);
  // If QUIC is up after 30 ms and TLS after 45, the error is empty and HTTP/3 is used; with the
  // times swapped, the last line gives the reason for HTTP/2. A TLS failure after 5 ms also
  // selects HTTP/3, though QUIC has not been shown to work yet.
  if (race->quic_first) co_return race->err;
  if (race->err) {
    log::Debugln("probing TLS: {}", race->err);
    co_return Error{};
  }
  co_return Error::New("TLS was faster than QUIC, prefer it");
}

DoH3TransportPtr NewDoH3Transport(tunnel::DNSDialerPtr dialer, std::string addr, std::string server_name,
                                  bool skip_verify) {
  // Do calls shared_from_this, so the pool must be owned by a shared pointer from the start.
  return std::make_shared<H3Pool>(std::move(dialer), std::move(addr), std::move(server_name), skip_verify);
}

}  // namespace ferrox::dns
