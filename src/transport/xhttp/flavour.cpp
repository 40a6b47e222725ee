// The HTTP versions the XHTTP client's requests ride on: HTTP/2, HTTP/1.1 (one connection per
// streaming exchange) and HTTP/3.
#include <mutex>

#include "common/net/wrapper_conn.hpp"
#include "common/runtime/async_mutex.hpp"
#include "common/runtime/runtime.hpp"
#include "component/http/client.hpp"
#include "component/http/h1.hpp"
#include "transport/xhttp/xhttp_internal.hpp"

namespace ferrox::transport::xhttp {
namespace {

class H2Flavour final : public Client::Flavour {
 public:
  // The host is copied into the base because connector_ is initialised after it and still reads
  // the parameter.
  H2Flavour(std::string host, http::ConnDial dial, http::TlsConfigPtr tls, Duration ping_interval)
      : Flavour(host), connector_(std::move(dial), std::move(tls), host, {.ping_interval = ping_interval}) {}
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto session, co_await connector_.Session(context::Context::Background()));
    CO_TRY(auto channel, co_await session->OpenStream(std::move(head), "https", host_, path));
    // Ending the send side at once tells the server that the request has no body; the read side
    // stays open for the response.
    if (!body) channel->CloseWrite();
    co_return Exchange{channel, [channel] { return channel->ResponseHead(); }};
  }
  // Unlike Open, the session lookup and the round trip both run under the caller's context, so
  // cancelling it can end a waiting post.
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    CO_TRY(auto session, co_await connector_.Session(ctx));
    CO_TRY(auto response, co_await session->RoundTrip(ctx, std::move(request), "https", host_, path));
    co_return response.status;
  }
  void Close() override { connector_.Close(); }

 private:
  http::H2Connector connector_;
};

// One HTTP/1.1 exchange on a connection of its own: the request body goes chunked as it is
// written, the response body is read as it comes. Closing it closes the connection.
class H1Exchange final : public net::WrapperConn {
 public:
  // Beast parsers limit the body size by default; a stream's response has no known end, so the
  // limit is lifted.
  explicit H1Exchange(net::ConnPtr conn) : WrapperConn(conn), writer_(conn, true, Duration::zero()) {
    parser_.body_limit(boost::none);
  }
  Task<Error> Start(std::string head) {
    writer_.SetHead(std::move(head));
    return writer_.Flush();
  }
  // Reads the head once and gives the stored result, error included, to later calls. head_read_ is
  // set before the wait, so a second task calling in during it would get the initial "no answer"
  // error: one task must do all the reading.
  Task<Result<http::Response>> Head() {
    if (!head_read_) {
      head_read_ = true;
      auto status = co_await http::ReadHead(*inner_, in_, parser_);
      if (status.parse) {
        head_ = Error::Format("xhttp: bad response: {}", status.parse.message());
      } else if (status.io) {
        head_ = status.io;
      } else {
        http::Response response;
        response.status = parser_.get().result_int();
        http::CopyFields(parser_.get().base(), response.headers);
        head_ = std::move(response);
      }
    }
    co_return head_;
  }
  // Goes through Head first, since in_ may already hold body bytes that came with the head, and
  // parser_ must have passed it.
  Task<IoResult> Read(std::span<std::byte> buf) override {
    auto head = co_await Head();
    if (!head) co_return IoResult{0, head.error()};
    co_return co_await http::ReadBodySome(*inner_, in_, parser_, buf);
  }
  Task<IoResult> Write(std::span<const std::byte> data) override { return writer_.Write(data); }
  using WrapperConn::Write;
  // Returns before the end of the body is sent, and a failure there is not reported. The task
  // holds self as a coroutine parameter, which lives in its frame; a capture would die with the
  // temporary lambda. The object must be owned by a shared_ptr.
  Error CloseWrite() override {
    auto self = std::static_pointer_cast<H1Exchange>(shared_from_this());
    common::runtime::Spawn(GetExecutor(), [](std::shared_ptr<H1Exchange> self) -> Task<void> {
      co_await self->writer_.End();
    }(std::move(self)), "xhttp upload end");
    return {};
  }

 private:
  http::BodyStreamWriter writer_;
  http::InputBuffer in_;
  http::StreamParser<false> parser_;
  bool head_read_ = false;  // the reading task's
  Result<http::Response> head_ = Error::New("xhttp: no answer");
};

class H1Flavour final : public Client::Flavour {
 public:
  H1Flavour(std::string host, http::ConnDial dial, http::TlsConfigPtr tls)
      : Flavour(std::move(host)), dial_(std::move(dial)), tls_(std::move(tls)) {
    http::ClientOptions options;
    // The client's own host and port are ignored: each post connection comes from Connect, TLS
    // included. The raw this means posts_ must not dial once the flavour is gone.
    options.dial = [this](const context::ContextPtr& ctx, const std::string&, uint16_t) { return Connect(ctx); };
    options.max_body_bytes = 0;
    posts_ = http::Client::New(std::move(options));
  }
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto conn, co_await Connect(context::Context::Background()));
    http::Fields fields;
    fields.Add("Host", host_);
    for (const auto& [name, value] : head.headers) fields.Add(name, value);
    // Without this field or a Content-Length an HTTP/1.1 request has no body, so a bodiless
    // exchange needs no CloseWrite here.
    if (body) fields.Add("Transfer-Encoding", "chunked");
    auto exchange = std::make_shared<H1Exchange>(conn);
    if (Error err = co_await exchange->Start(http::HeadText(http::RequestLine(head.method, path, http::kHttp11), fields))) {
      exchange->Close();
      co_return err;
    }
    co_return Exchange{exchange, [exchange] { return exchange->Head(); }};
  }
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    // The URL says http even when tls_ is set, because Connect has already put TLS on the
    // connection it hands the client.
    request.target = fmt::format("http://{}{}", host_, path);
    CO_TRY(auto response, co_await posts_->Do(std::move(ctx), std::move(request)));
    co_return response.status;
  }
  void Close() override { posts_->CloseIdleConnections(); }

 private:
  Task<Result<net::ConnPtr>> Connect(const context::ContextPtr& ctx) {
    CO_TRY(auto conn, co_await dial_(ctx));
    if (!tls_) co_return conn;
    CO_TRY(auto secured, co_await http::detail::TlsClient(conn, http::detail::ClientTlsConfig(tls_, host_, false)));
    co_return secured.conn;
  }

  const http::ConnDial dial_;
  const http::TlsConfigPtr tls_;
  http::ClientPtr posts_;
};

class H3Flavour final : public Client::Flavour {
 public:
  H3Flavour(std::string host, QuicDial dial) : Flavour(std::move(host)), dial_(std::move(dial)) {}
  Task<Result<Exchange>> Open(http::Request head, std::string path, bool body) override {
    CO_TRY(auto client, co_await Connection(context::Context::Background()));
    CO_TRY(auto exchange, co_await client->Open(std::move(head), "https", host_, path));
    if (!body) exchange->CloseWrite();
    co_return Exchange{exchange, [exchange] { return exchange->ResponseHead(); }};
  }
  Task<Result<unsigned>> Post(context::ContextPtr ctx, http::Request request, std::string path) override {
    CO_TRY(auto client, co_await Connection(ctx));
    CO_TRY(auto response, co_await client->RoundTrip(ctx, std::move(request), "https", host_, path));
    co_return response.status;
  }
  // The pointer is taken out under mu_ and closed after the lock is released; closed_ makes later
  // Open and Post calls fail.
  void Close() override {
    http::H3ClientPtr client;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      client = std::move(client_);
    }
    if (client) client->Close();
  }

 private:
  // The live connection, or a new one.
  Task<Result<http::H3ClientPtr>> Connection(const context::ContextPtr& ctx) {
    // dialing_ is held across the dial so that simultaneous callers end with one connection: the
    // second waits, then finds client_ usable. mu_ guards the fields only and is never held over a
    // co_await.
    auto guard = co_await dialing_.ScopedLock();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      if (client_ && client_->Usable()) co_return client_;
    }
    CO_TRY(auto quic, co_await dial_(ctx));
    auto client = http::H3Client::Start(std::move(quic));
    std::lock_guard lock(mu_);
    // Close takes mu_ but not dialing_, so it may have run during the dial; the new connection
    // must then not be stored.
    if (closed_) {
      client->Close();
      co_return Error::Closed();
    }
    client_ = client;
    co_return client;
  }

  const QuicDial dial_;
  common::runtime::AsyncMutex dialing_;
  std::mutex mu_;
  http::H3ClientPtr client_;
  bool closed_ = false;
};

}  // namespace

namespace detail {

// Only a list of exactly one name picks HTTP/3 or HTTP/1.1; an empty or longer one, such as h2
// with http/1.1, gives HTTP/2.
Result<std::shared_ptr<Client::Flavour>> MakeFlavour(const Config& config, const Dials& dials) {
  if (config.alpn.size() == 1 && config.alpn[0] == "h3") {
    if (!dials.quic_dial) return Error::New("xhttp: HTTP/3 needs a QUIC dial");
    return std::shared_ptr<Client::Flavour>(std::make_shared<H3Flavour>(config.host, dials.quic_dial));
  }
  if (config.alpn.size() == 1 && config.alpn[0] == "http/1.1") {
    return std::shared_ptr<Client::Flavour>(
        std::make_shared<H1Flavour>(config.host, dials.dial_http1 ? dials.dial_http1 : dials.dial, dials.tls));
  }
  // Zero means the default of 45 seconds, a negative value passes zero on, and 30 seconds stays 30
  // seconds.
  const Duration ping = config.keep_alive == Duration::zero() ? std::chrono::seconds(45)
                        : config.keep_alive < Duration::zero() ? Duration::zero()
                                                               : config.keep_alive;
  return std::shared_ptr<Client::Flavour>(std::make_shared<H2Flavour>(config.host, dials.dial, dials.tls, ping));
}

}  // namespace detail
}  // namespace ferrox::transport::xhttp
