// DNS over TLS: DNS-over-TCP framing on TLS connections, with the idle ones kept for reuse.
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "adapter/proxy_table.hpp"
#include "component/ca/config.hpp"
#include "component/tls/stream.hpp"
#include "dns/exchange.hpp"
#include "dns/upstream.hpp"

namespace ferrox::dns {

namespace {

// Idle connections kept per server; the most recently returned one is reused first, so the
// oldest age out and the common path skips the TCP and TLS handshakes.
constexpr size_t kMaxIdle = 8;

// Connections leave the queue under the lock and are closed after it is released, so the lock is
// never held during a close. Close is synchronous and never waits, so no task of its own is needed
// (and none outlives the client).
void CloseOutsideLock(common::net::ConnPtr c) { c->Close(); }

class dnsOverTLS final : public dnsClient, public std::enable_shared_from_this<dnsOverTLS> {
 public:
  dnsOverTLS(std::string host, std::string port, tunnel::DNSDialerPtr dialer, bool skip, bool no_reuse)
      : port_(std::move(port)), host_(std::move(host)), dialer_(std::move(dialer)), skipCertVerify_(skip),
        disableReuse_(no_reuse) {}
  // The client is discarded with its resolver: its idle connections go with it.
  ~dnsOverTLS() override { ResetConnection(); }

  std::string Address() override { return "tls://" + common::net::JoinHostPort(host_, port_); }

  Task<Result<Message>> ExchangeContext(ContextPtr ctx, Message msg) override {
    auto work = Exchange(shared_from_this(), ctx, std::move(msg));
    co_return co_await AwaitOrDone<Message>(ctx, std::move(work));
  }

  void ResetConnection() override {
    if (disableReuse_) return;
    std::deque<common::net::ConnPtr> idle;
    {
      std::lock_guard lock(access_);
      idle.swap(connections_);
    }
    for (auto& c : idle) CloseOutsideLock(std::move(c));
  }

 private:
  static Task<Result<Message>> Exchange(std::shared_ptr<dnsOverTLS> self, ContextPtr ctx, Message msg) {
    for (;;) {
      if (Error err = ctx->Err()) co_return err;
      common::net::ConnPtr conn;
      if (!self->disableReuse_) {
        std::lock_guard lock(self->access_);
        if (!self->connections_.empty()) {
          conn = std::move(self->connections_.back());
          self->connections_.pop_back();
        }
      }
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await self->Dial(ctx);
        if (!dialed) co_return dialed.error();
        conn = *dialed;
      }
      auto reply = co_await ExchangeConn(*conn, msg, true);
      if (reply) {
        self->Return(std::move(conn));
        co_return reply;
      }
      conn->Close();
      // A reused connection may have been closed by the server while idle: try the next one.
      if (!reused) co_return reply.error();
    }
  }

  void Return(common::net::ConnPtr conn) {
    if (disableReuse_) {
      conn->Close();
      return;
    }
    common::net::ConnPtr evicted;
    {
      std::lock_guard lock(access_);
      if (connections_.size() >= kMaxIdle) {
        evicted = std::move(connections_.front());
        connections_.pop_front();
      }
      connections_.push_back(std::move(conn));
    }
    if (evicted) CloseOutsideLock(std::move(evicted));
  }

  Task<Result<common::net::ConnPtr>> Dial(ContextPtr ctx) {
    auto tcp = co_await dialer_->DialContext(ctx, "tcp", common::net::JoinHostPort(host_, port_));
    if (!tcp) co_return tcp.error();
    auto config = std::make_shared<component::tls::Config>();
    config->server_name = host_;
    config->insecure_skip_verify = skipCertVerify_;
    component::ca::Option opt;
    opt.TLSConfig = config;
    auto completed = component::ca::GetTLSConfig(opt);
    if (!completed) {
      (*tcp)->Close();
      co_return completed.error();
    }
    auto stream = component::tls::Stream::Client(*tcp, *completed);
    if (!stream) {
      (*tcp)->Close();
      co_return stream.error();
    }
    Error err = co_await AwaitHandshake(ctx, *stream);
    if (err) {
      (*tcp)->Close();
      co_return err;
    }
    co_return common::net::ConnPtr(*stream);
  }

  // The handshake runs under the caller's context: its end closes the connection beneath.
  static Task<Error> AwaitHandshake(ContextPtr ctx, component::tls::StreamPtr stream) {
    auto wrapped = [](component::tls::StreamPtr s) -> Task<Result<bool>> {
      Error e = co_await s->Handshake();
      if (e) co_return e;
      co_return true;
    }(stream);
    auto r = co_await AwaitOrDone<bool>(ctx, std::move(wrapped));
    co_return r ? Error{} : r.error();
  }

  std::string port_;
  std::string host_;
  tunnel::DNSDialerPtr dialer_;
  bool skipCertVerify_;
  bool disableReuse_;
  std::mutex access_;
  std::deque<common::net::ConnPtr> connections_;
};

}  // namespace

DnsClientPtr newDoTClient(const std::string& addr, UpstreamResolverPtr r, const Params& params,
                          constant::ProxyAdapterPtr adapter, const std::string& proxy_name) {
  std::string host, port;
  if (auto hp = common::net::SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  }
  auto dialer = tunnel::NewDNSDialer(adapter::ProxyTable(), std::move(r), std::move(adapter), proxy_name);
  return std::make_shared<dnsOverTLS>(std::move(host), std::move(port), std::move(dialer),
                                      ParamSwitch(params, kParamSkipCertVerify),
                                      ParamSwitch(params, kParamDisableReuse));
}

}  // namespace ferrox::dns
