/*
 * Opens tunnels as CONNECT streams over one shared HTTP/3 or HTTP/2 connection and spreads them
 * over a pool of such clients. Open hands back a connection at once and spawns RunExchange, which
 * dials when needed, opens the stream and reports through the shared Exchange, first with
 * SetChannel and then with `created` or Fail. GetClient weighs clients by the count that Open
 * raises and the tunnel's close lowers. Answered tunnels and finished probes both push back the
 * next health check through the same time stamp.
 */
#include "transport/trusttunnel/client.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.hpp"

namespace ferrox::transport::trusttunnel {

namespace http = component::http;

namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

http::Request ConnectRequest(std::string target, std::string_view user_agent, const std::string& auth) {
  http::Request request;
  request.method = "CONNECT";
  request.authority = std::move(target);
  request.headers.Add("User-Agent", std::string(user_agent));
  request.headers.Add("Proxy-Authorization", auth);
  return request;
}

}  // namespace

// `auth_` is the finished header value, so user name and password are encoded once here and not
// for each request.
Client::Client(Private, const ClientOptions& options)
    : connector_(options.dial, nullptr, ""),
      quic_dial_(options.quic_dial),
      server_(options.server),
      auth_(BasicAuth(options.username, options.password)),
      health_check_(options.health_check) {}

Client::~Client() { Close(); }

Result<std::shared_ptr<Client>> Client::New(const ClientOptions& options) {
  // A set `quic_dial` asks for "h3", so with it a list holding just "h2" is refused, while an
  // empty list passes in both cases.
  const std::string_view want = options.quic_dial ? "h3" : "h2";
  if (!options.alpn.empty() && std::find(options.alpn.begin(), options.alpn.end(), want) == options.alpn.end()) {
    return Error::Format("require alpn {}", want);
  }
  return std::make_shared<Client>(Private{}, options);
}

void Client::Close() {
  // Set before `h3_` is taken: H3 tests the flag under `h3_mu_`, so a dial still running either
  // stored its client in time to be closed here or sees the flag and closes it itself.
  closed_.store(true, std::memory_order_release);
  connector_.Close();
  http::H3ClientPtr h3;
  {
    std::lock_guard lock(h3_mu_);
    h3 = std::move(h3_);
  }
  if (h3) h3->Close();
}

// `h3_dialing_` is held across the dial, so tunnels that start together wait for one connection
// and find it on their turn. `h3_mu_` guards the pointer alone and is released before the dial's
// co_await.
Task<Result<http::H3ClientPtr>> Client::H3(const context::ContextPtr& ctx) {
  auto guard = co_await h3_dialing_.ScopedLock();
  {
    std::lock_guard lock(h3_mu_);
    if (closed_.load()) co_return Error::Closed();
    if (h3_ && h3_->Usable()) co_return h3_;
  }
  auto conn = co_await quic_dial_(ctx);
  if (!conn) co_return conn.error();
  auto client = http::H3Client::Start(*conn, http::H3Options{.datagrams = true});
  std::lock_guard lock(h3_mu_);
  // Close may have run during the dial and found no client to end.
  if (closed_.load()) {
    client->Close();
    co_return Error::Closed();
  }
  h3_ = client;
  co_return client;
}

Task<Result<Client::Stream>> Client::OpenStream(const context::ContextPtr& ctx, http::Request request) {
  // Copied first because `request` is moved into the stream call that also takes the authority.
  const std::string authority = request.authority;
  if (quic_dial_) {
    auto h3 = co_await H3(ctx);
    if (!h3) co_return h3.error();
    auto ex = co_await (*h3)->Open(std::move(request), "https", authority, "");
    if (!ex) co_return ex.error();
    // `conn` can be written to before the answer is there; `head` waits for it. The lambda holds
    // its own reference to the exchange, so it stays valid apart from `conn`.
    co_return Stream{*ex, [ex = *ex] { return ex->ResponseHead(); }};
  }
  auto session = co_await connector_.Session(ctx);
  if (!session) co_return session.error();
  auto channel = co_await (*session)->OpenStream(std::move(request), "https", authority, "");
  if (!channel) co_return channel.error();
  co_return Stream{*channel, [c = *channel] { return c->ResponseHead(); }};
}

void Client::Touch() { last_ok_.store(NowNanos(), std::memory_order_release); }

std::shared_ptr<common::net::Conn> Client::Open(std::string target, std::string_view user_agent) {
  auto self = shared_from_this();
  if (health_check_) {
    // Touch comes before the loop starts: `last_ok_` is still 0, which would look like a long idle
    // time and cause a probe at once.
    std::call_once(start_, [&] {
      Touch();
      common::runtime::Spawn(HealthLoop(self), "trusttunnel health check");
    });
  }
  auto ex = std::make_shared<Exchange>();
  // Raised before the exchange runs, so a tunnel still dialing already weighs in the pool's
  // choice. A failed CONNECT counts too, until its connection is closed or destroyed. The
  // callback's weak pointer keeps the exchange from extending the client's life.
  count_.fetch_add(1, std::memory_order_acq_rel);
  ex->on_close = [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->count_.fetch_sub(1, std::memory_order_acq_rel);
  };
  // The authority is the tunnel's target, not the server: the server is reached by the dial.
  common::runtime::Spawn(RunExchange(self, ex, ConnectRequest(std::move(target), user_agent, auth_)),
                         "trusttunnel connect");
  return std::make_shared<ClientTunnelConn>(ex, common::runtime::IoExecutor());
}

common::net::ConnPtr Client::Dial(const std::string& target) { return Open(target, TcpUserAgent()); }

common::net::PacketConnPtr Client::ListenPacket() {
  return std::make_shared<FramePacketConn>(Open(std::string(kUdpTarget), kUdpUserAgent), /*client=*/true);
}

// Static, with both pointers passed by value: the coroutine owns the client and the exchange even
// if the caller drops the tunnel meanwhile.
Task<void> Client::RunExchange(std::shared_ptr<Client> self, std::shared_ptr<Exchange> ex, http::Request request) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kConnectTimeout);
  auto stream = co_await self->OpenStream(ctx, std::move(request));
  if (!stream) {
    // The context's error is read before cancel() and wins over the stream's, so a time-out is
    // reported as such and not as the failure it caused.
    Error err = ctx->Err() ? ctx->Err() : stream.error();
    cancel();
    ex->Fail(std::move(err));
    co_return;
  }
  ex->SetChannel(stream->conn);
  // The limit covers the wait for the answer's head only; a tunnel that was answered lives on.
  auto stop = context::AfterFunc(ctx, [c = stream->conn] { c->Close(); });
  auto head = co_await stream->head();
  // False when the limit has already fired: the stream is then being closed, so even a 200 that
  // arrived counts as a failure.
  const bool in_time = stop();
  Error err;
  if (!head || !in_time) {
    err = ctx->Err() ? ctx->Err() : head ? Error::Closed() : head.error();
  } else if (head->status != 200) {
    err = Error::Format("unexpected status code: {}", head->status);
  }
  cancel();
  if (err) {
    ex->Fail(std::move(err));
    co_return;
  }
  // Reached on a 200 only. Touch spares a connection that has just answered its next probe.
  self->Touch();
  ex->created.Set();
}

Task<Error> Client::HealthCheck(context::ContextPtr ctx) {
  // The destructor runs on every co_return, so a failed probe re-arms the interval too. Without it
  // HealthLoop would find the client still idle and probe again without a pause.
  struct Rearm {
    Client* c;
    ~Rearm() { c->Touch(); }
  } rearm{this};
  auto stream = co_await OpenStream(ctx, ConnectRequest(std::string(kCheckTarget), kCheckUserAgent, auth_));
  if (!stream) co_return stream.error();
  // A probe has no body, so its sending side ends at once.
  stream->conn->CloseWrite();
  auto stop = context::AfterFunc(ctx, [c = stream->conn] { c->Close(); });
  auto head = co_await stream->head();
  const bool in_time = stop();
  stream->conn->Close();
  if (!in_time) co_return ctx->Err();
  if (!head) co_return head.error();
  if (head->status != 200) co_return Error::Format("unexpected status code: {}", head->status);
  co_return Error{};
}

// The loop owns `self`, so it ends through Close and not by the last outside reference going away.
// It sees `closed_` between waits, not during one.
Task<void> Client::HealthLoop(std::shared_ptr<Client> self) {
  asio::steady_timer timer(common::runtime::IoExecutor());
  const int64_t interval = std::chrono::nanoseconds(kHealthInterval).count();
  while (!self->closed_.load(std::memory_order_acquire)) {
    const int64_t idle = NowNanos() - self->last_ok_.load(std::memory_order_acquire);
    // With a 7 s interval and 2 s idle it sleeps 5 s, then measures again, since a tunnel may have
    // been answered in the meantime.
    if (idle < interval) {
      timer.expires_after(std::chrono::nanoseconds(interval - idle));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), kHealthInterval);
    co_await self->HealthCheck(ctx);  // a failed probe changes nothing
    cancel();
  }
}

PoolClient::PoolClient(ClientOptions options) : options_(std::move(options)) {
  // The defaults apply only when all three are 0. Setting just `max_streams` to 10 leaves the
  // connection limit at 0, which selects the last branch in GetClient.
  if (options_.max_connections == 0 && options_.min_streams == 0 && options_.max_streams == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  } else {
    max_connections_ = options_.max_connections;
    min_streams_ = options_.min_streams;
    max_streams_ = options_.max_streams;
  }
}

Result<std::unique_ptr<PoolClient>> PoolClient::New(ClientOptions options) {
  auto first = TRY(Client::New(options));
  std::unique_ptr<PoolClient> pool(new PoolClient(std::move(options)));
  pool->clients_.push_back(std::move(first));
  return pool;
}

// Takes the client with the fewest tunnels, the earliest on a tie, and reuses it if it is idle or
// the limits allow. With 8 connections and 5 streams: three clients whose lowest count is 4 give
// reuse, a lowest count of 5 makes a fourth, and at eight clients the least loaded is reused
// whatever its count. `max_streams_` matters only without a connection limit.
Result<ClientPtr> PoolClient::GetClient() {
  std::lock_guard lock(mu_);
  ClientPtr chosen;
  for (const auto& c : clients_) {
    if (!chosen || c->Count() < chosen->Count()) chosen = c;
  }
  bool reuse = false;
  if (chosen) {
    const int64_t streams = chosen->Count();
    if (streams == 0) {
      reuse = true;
    } else if (max_connections_ > 0) {
      reuse = static_cast<int64_t>(clients_.size()) >= max_connections_ || streams < min_streams_;
    } else {
      reuse = max_streams_ > 0 && streams < max_streams_;
    }
  }
  if (reuse) return chosen;
  // Client::New dials nothing, so `mu_` is not held over network work.
  auto fresh = TRY(Client::New(options_));
  clients_.push_back(fresh);
  return fresh;
}

Result<common::net::ConnPtr> PoolClient::Dial(const std::string& target) {
  auto c = TRY(GetClient());
  return c->Dial(target);
}

Result<common::net::PacketConnPtr> PoolClient::ListenPacket() {
  auto c = TRY(GetClient());
  return c->ListenPacket();
}

Error PoolClient::Close() {
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and closed after it, so GetClient need not wait for the
    // connections to close.
    clients.swap(clients_);
  }
  for (auto& c : clients) c->Close();
  return {};
}

size_t PoolClient::Size() {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace ferrox::transport::trusttunnel
