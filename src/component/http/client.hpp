// The HTTP client: HTTP/1.1 and HTTP/2 over connections the caller dials.
//
// Every new connection comes from the caller's Dial (a proxy's own dial, an in-process hand-off, a
// plain TCP dial), so the client works over any transport. "https" URLs run TLS over the dialed
// connection with ALPN offering "h2" and "http/1.1"; what the server picks decides the version.
// "http" URLs speak HTTP/1.1. Idle HTTP/1.1 connections and HTTP/2 connections are pooled per
// client, keyed by scheme, host and port; an HTTP/2 connection carries many requests at once.
//
// A request runs under its context: cancelling it or passing its deadline ends the request with the
// context's error. An HTTP/1.1 connection caught in the middle is closed (never pooled), an HTTP/2
// stream is reset while its connection goes on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.hpp"
#include "common/runtime/async_semaphore.hpp"
#include "component/http/h2_session.hpp"
#include "component/http/message.hpp"
#include "component/http/tls.hpp"
#include "component/http/transport.hpp"
#include "context/context.hpp"

namespace ferrox::component::http {

// Opens a new connection to `host` (a name or an IP literal, without brackets) and `port`, under
// `ctx`.
using Dial = std::function<Task<Result<common::net::ConnPtr>>(const context::ContextPtr& ctx, const std::string& host,
                                                              uint16_t port)>;

struct ClientOptions {
  Dial dial;
  // The TLS settings of "https" requests (trust roots, pins …); copied per server name with ALPN
  // set. Null: the defaults, with the system roots.
  TlsConfigPtr tls;
  // Offer HTTP/2 to TLS servers.
  bool http2 = true;
  // Redirects followed (301, 302, 303, 307, 308 with a Location); 0 returns the redirect itself.
  // Credentials (Authorization, Cookie) are never carried to another host.
  int max_redirects = 0;
  // A redirect answer past max_redirects fails the request with "stopped after <n> redirects"
  // (n counting the redirect answers received) instead of being returned.
  bool redirect_limit_fails = false;
  // The largest response body taken; a larger one fails the request. 0: no limit.
  size_t max_body_bytes = 16 * 1024 * 1024;
  // The largest response head (HTTP/1.1).
  size_t max_header_bytes = 64 * 1024;
  // Idle HTTP/1.1 connections kept per host, and for how long.
  size_t max_idle_per_host = 4;
  // Connections open at once per host (in use, idle or HTTP/2): a request that needs another one
  // waits, under its context, until one closes. 0: no limit.
  size_t max_conns_per_host = 0;
  Duration idle_timeout = std::chrono::seconds(90);
  // Bound on writing a request when its context has no deadline.
  Duration write_timeout = std::chrono::seconds(30);
};

class Client final : public Transport, public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(ClientOptions options);
  ~Client() override;

  // Sends `request` (its target an absolute "http" or "https" URL) and returns the whole response,
  // following redirects as the options allow. Any executor; any number at once.
  Task<Result<Response>> Do(context::ContextPtr ctx, Request request);

  // An HTTP/1.1 connection to the server of a URL, for a caller that runs the exchange itself with
  // the framing of h1.hpp (a proxy that streams bodies). Give it back with Release.
  struct Lease {
    common::net::ConnPtr conn;
    // Taken from the pool: the server may have closed it while it idled, so an exchange that ends
    // before any byte of a response may be tried once more on a fresh connection.
    bool reused = false;
    std::string authority;       // host[:port] as in the URL
    std::string path;            // the origin-form target
    std::string key;             // the pool's key
    std::shared_ptr<void> slot;  // the connection's place under max_conns_per_host
  };
  // An idle connection from the pool (unless `fresh`), or a new one, TLS done for "https" (offering
  // HTTP/1.1 only). `url` is an absolute "http" or "https" URL.
  Task<Result<Lease>> Acquire(context::ContextPtr ctx, std::string url, bool fresh = false);
  // Pools the connection when `reusable` (the exchange ended cleanly, both sides willing), else
  // closes it.
  void Release(Lease lease, bool reusable);

  // Closes idle HTTP/1.1 connections and HTTP/2 connections that carry no request.
  bool CloseIdleConnections() override;
  // Closes every HTTP/2 connection at once (their requests fail) and empties that pool; a
  // connection whose close is not written within a second is cut below its TLS layer.
  bool ForceClosePool() override;
  // Closing the transport as a whole is not offered (CloseTransport leaves it usable): the
  // destructor closes what is left.

  struct Private {};
  Client(Private, ClientOptions options);
  // Internal: a request URL taken apart.
  struct Target;

 private:
  // A connection's place under max_conns_per_host, given back when the last copy goes (null: no
  // limit).
  using Slot = std::shared_ptr<void>;
  struct Idle {
    std::string key;
    common::net::ConnPtr conn;
    Duration since;
    Slot slot;
  };
  struct H2Entry {
    std::string key;
    detail::H2SessionPtr session;
    Slot slot;
  };

  struct Opened {
    common::net::ConnPtr conn;
    bool h2 = false;  // the server chose HTTP/2
  };
  // Dials `target`, with TLS for "https" (offering HTTP/2 when `offer_h2`).
  Task<Result<Opened>> Open(const context::ContextPtr& ctx, const Target& target, bool offer_h2);
  Task<Result<Response>> RoundTrip(const context::ContextPtr& ctx, const Request& request, const Target& target);
  Task<Result<Response>> Exchange1(const context::ContextPtr& ctx, common::net::ConnPtr conn, const Request& request,
                                   const Target& target, bool& reusable);
  // An idle connection of `key` with its slot, or a null connection.
  std::pair<common::net::ConnPtr, Slot> TakeIdle(const std::string& key);
  void PutIdle(const std::string& key, common::net::ConnPtr conn, Slot slot);
  // A place for a new connection to `key`: waits while the host has max_conns_per_host open.
  Task<Result<Slot>> TakeSlot(const context::ContextPtr& ctx, const std::string& key);
  detail::H2SessionPtr FindH2(const std::string& key);
  TlsConfigPtr TlsFor(const std::string& host, bool h2);

  const ClientOptions options_;
  std::mutex mu_;
  std::vector<Idle> idle_;
  std::vector<H2Entry> h2_;
  std::vector<std::pair<std::string, std::shared_ptr<common::runtime::AsyncSemaphore>>> slots_;
  struct TlsEntry {
    std::string host;
    bool h2;
    TlsConfigPtr config;
  };
  std::vector<TlsEntry> tls_configs_;
};
using ClientPtr = std::shared_ptr<Client>;

// A Dial over plain TCP from this machine (tests, and callers with no dialer of their own): the
// host must be an IP literal or "localhost".
Dial DirectDial();

}  // namespace ferrox::component::http
