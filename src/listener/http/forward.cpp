#include "listener/http/forward.hpp"

#include "base/text.hpp"
#include "common/net/relay.hpp"
#include "common/runtime/runtime.hpp"
#include "context/context.hpp"
#include "listener/http/proxy_headers.hpp"

namespace ferrox::listener::http {

namespace {

// How long an upstream may take to answer "Expect: 100-continue" before the body goes anyway.
constexpr auto kContinueWait = std::chrono::seconds(1);
// A body that a local reply leaves unread is read and dropped up to this size, so that the
// connection can go on; a larger one ends it.
constexpr uint64_t kDiscardLimit = 256 * 1024;

}  // namespace

void SetConnectionFields(Fields& fields, bool stay_open) {
  if (stay_open) {
    fields.Set("Proxy-Connection", "keep-alive");
    fields.Set("Connection", "keep-alive");
    fields.Set("Keep-Alive", "timeout=4");
  } else {
    fields.Set("Connection", "close");
  }
}

bool BodilessStatus(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

Task<Error> WriteLocalReply(common::net::Conn& conn, const Response& reply, bool stay_open) {
  Fields fields = reply.headers;
  if (!BodilessStatus(reply.status)) fields.Add("Content-Length", "0");
  SetConnectionFields(fields, stay_open);
  IoResult w =
      co_await conn.Write(component::http::HeadText(component::http::StatusLine(reply.version, reply.status), fields));
  co_return w.err;
}

bool AsksToClose(const Fields& headers) {
  for (auto v : headers.Values("Connection")) {
    if (boost::beast::iequals(v, "close")) return true;
  }
  return false;
}

bool Keeps(const Fields& headers, std::string_view name, std::string_view token) {
  auto v = headers.Get(name);
  return v && EqualFoldASCII(TrimSpace(*v), token);
}

Task<bool> DiscardBody(common::net::Conn& conn, InputBuffer& in, StreamParser<true>& parser) {
  if (parser.is_done()) co_return true;
  co_return (co_await component::http::CopyBody(nullptr, BodyFraming::kNone, conn, in, parser, kDiscardLimit)).ok();
}

namespace {

// Watches the client while its request is out (see Watch).
Task<void> WatchClient(ConnPtr conn, InputBuffer* in, std::shared_ptr<Watch> w, context::CancelFunc cancel) {
  Error err = co_await in->Fill(*conn);
  if (err) cancel();
  w->done.Set();
}

// One plain request on its way: what its request body task and the response side share.
struct Exchange {
  ConnPtr client;
  InputBuffer* client_in;
  StreamParser<true>* request;
  ConnPtr upstream;
  BodyFraming framing;
  context::CancelFunc cancel;
  // The connection's watch slot; filled when the watch starts.
  std::shared_ptr<Watch>* watch;
  // Set when the request body task ended; `body_ok` when the body went upstream whole.
  common::runtime::Event body_done;
  bool body_ok = false;
};

// Starts watching the client (once per request), when nothing else reads from it any more.
void StartWatch(const Executor& ex, Exchange& x) {
  if (*x.watch) return;
  *x.watch = std::make_shared<Watch>();
  common::runtime::Spawn(ex, WatchClient(x.client, x.client_in, *x.watch, x.cancel), "http proxy watch");
}

// Streams the request body from the client to the upstream, beside the response.
Task<void> PumpRequestBody(std::shared_ptr<Exchange> x) {
  auto copy = co_await component::http::CopyBody(x->upstream.get(), x->framing, *x->client, *x->client_in, *x->request);
  x->body_ok = copy.ok();
  // A client that fails in its body is gone: the exchange ends.
  if (!copy.read.ok()) x->cancel();
  if (copy.ok()) StartWatch(co_await asio::this_coro::executor, *x);
  x->body_done.Set();
}

// The framing of the request that goes upstream: the client's body as it comes, announced in
// `headers`. An empty body is announced for the methods that usually carry one.
BodyFraming UpstreamFraming(const StreamParser<true>& parser, std::string_view method, Fields& headers) {
  headers.Del("Content-Length");
  headers.Del("Keep-Alive");
  if (!parser.is_done() && parser.chunked()) {
    headers.Add("Transfer-Encoding", "chunked");
    return BodyFraming::kChunked;
  }
  const uint64_t length = parser.is_done() ? 0 : parser.content_length().value_or(0);
  if (length > 0 || method == "POST" || method == "PUT" || method == "OPTIONS") {
    headers.Add("Content-Length", std::to_string(length));
  }
  return length > 0 ? BodyFraming::kLength : BodyFraming::kNone;
}

// The framing of the reply to the client, announced in `fields`; `length` is the body's size when
// it is known.
BodyFraming ReplyFraming(const StreamParser<false>& response, const Request& request, Fields& fields,
                         uint64_t& length) {
  const unsigned status = response.get().result_int();
  std::optional<std::string> upstream_length;
  if (auto v = fields.Get("Content-Length")) upstream_length = std::string(*v);
  fields.Del("Content-Length");
  length = 0;
  if (request.method == "HEAD") {
    if (upstream_length) fields.Add("Content-Length", *upstream_length);
    return BodyFraming::kNone;
  }
  if (BodilessStatus(status)) return BodyFraming::kNone;
  if (auto n = response.content_length()) {
    length = *n;
    fields.Add("Content-Length", std::to_string(length));
    return BodyFraming::kLength;
  }
  if (request.version >= component::http::kHttp11) {
    fields.Add("Transfer-Encoding", "chunked");
    return BodyFraming::kChunked;
  }
  return BodyFraming::kUntilClose;
}

}  // namespace

// Sends one plain request upstream and streams its response back. `headers` are the request's
// end-to-end fields.
Task<StayOpen> Forward(ConnPtr conn, InputBuffer& in, StreamParser<true>& parser, const Request& request,
                       Fields headers, const AbsoluteTarget& abs, bool keep_alive, component::http::Client& client,
                       std::shared_ptr<Watch>& watch) {
  const Executor ex = co_await asio::this_coro::executor;
  headers.Set("Host", removeExtraHTTPHostPort(request.authority.empty() ? abs.host : request.authority));
  const std::string url = abs.scheme + "://" + removeExtraHTTPHostPort(abs.host) + abs.path;
  const BodyFraming up_framing = UpstreamFraming(parser, request.method, headers);
  const bool has_body = up_framing != BodyFraming::kNone;
  const bool expect =
      has_body && request.version >= component::http::kHttp11 && Keeps(headers, "Expect", "100-continue");

  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto x = std::make_shared<Exchange>(Exchange{conn, &in, &parser, nullptr, up_framing, cancel, &watch, {}, false});
  bool pumping = false;
  auto start_body = [&] {
    pumping = true;
    common::runtime::Spawn(ex, PumpRequestBody(x), "http proxy request body");
  };

  // Only a request without a body goes again, on a fresh connection, when a pooled one turns out
  // to have been closed while it idled.
  std::optional<component::http::Client::Lease> lease;
  context::StopFunc stop_closing;
  InputBuffer up_in;
  std::optional<StreamParser<false>> response;
  component::http::ReadStatus read;
  for (int attempt = 0;; ++attempt) {
    auto got = co_await client.Acquire(ctx, url, attempt > 0);
    if (!got) break;
    lease = std::move(got).value();
    x->upstream = lease->conn;
    // The client's going away (seen by the watch) ends the exchange where it stands.
    if (stop_closing) stop_closing();
    stop_closing = context::AfterFunc(ctx, [up = lease->conn] { up->Close(); });
    const std::string head = component::http::HeadText(
        component::http::RequestLine(request.method, lease->path, component::http::kHttp11), headers);
    read = {};
    if (Error err = (co_await lease->conn->Write(head)).err) {
      read.io = err;
    } else {
      if (!has_body) {
        StartWatch(ex, *x);
      } else if (!expect) {
        start_body();
      } else {
        lease->conn->SetReadDeadline(common::net::DeadlineAfter(kContinueWait));
      }
      for (;;) {
        if (!response) {
          response.emplace();
          response->header_limit(kMaxHeadBytes);
          response->body_limit(boost::none);
          if (request.method == "HEAD") response->skip(true);
        }
        read = co_await component::http::ReadHead(*lease->conn, up_in, *response);
        if (expect && !pumping && (read.io.IsTimeout() || (read.ok() && response->get().result_int() == 100))) {
          // The upstream wants the body, or is slow to say: the client may send it now.
          lease->conn->SetReadDeadline(common::net::kNoDeadline);
          const std::string go_on =
              component::http::HeadText(component::http::StatusLine(component::http::kHttp11, 100), {});
          if (Error err = (co_await conn->Write(go_on)).err) {
            read = {{}, err};
            break;
          }
          start_body();
          if (read.io) {
            read = {};
            continue;  // a cut head read loses nothing: go on with the same parser
          }
        }
        if (!read.ok()) break;
        const unsigned status = response->get().result_int();
        if (status < 100 || status >= 200 || status == 101) break;
        response.reset();  // an interim response precedes the real one
      }
      if (expect && !pumping) lease->conn->SetReadDeadline(common::net::kNoDeadline);
    }
    const bool stale = read.io.IsEOF() || read.io.IsKind(ErrorKind::kUnexpectedEOF) ||
                       read.io.Is(common::net::ErrClosedPipe());
    if (!(stale && lease->reused && !has_body && attempt == 0 && up_in.Size() == 0 && !ctx->IsDone())) break;
    client.Release(std::move(*lease), false);
    lease.reset();
    response.reset();
  }

  // Gives the upstream connection back once the request body task is done with it.
  auto finish = [&](bool reusable) -> Task<void> {
    if (stop_closing) stop_closing();
    if (lease && !reusable) lease->conn->Close();
    if (pumping) co_await x->body_done.Wait();
    if (lease) client.Release(std::move(*lease), reusable && (!has_body || x->body_ok));
  };
  // A client told to wait for "100 Continue" that never came has not sent its body; with no word
  // of what it does next, its connection ends with the reply.
  const bool body_withheld = expect && !pumping;

  if (!lease || !read.ok()) {
    co_await finish(false);
    if (ctx->IsDone()) co_return false;  // the client went away
    bool stay_open = keep_alive && !body_withheld;
    if (has_body && !pumping) {
      stay_open = stay_open && co_await DiscardBody(*conn, in, parser);
    } else if (has_body) {
      stay_open = stay_open && x->body_ok;
    }
    cancel();
    co_return !(co_await WriteLocalReply(*conn, LocalResponse(502, request.version), stay_open)) && stay_open;
  }

  Fields fields;
  component::http::CopyFields(response->get().base(), fields);
  const bool upstream_close = AsksToClose(fields);
  removeHopByHopHeaders(fields);
  uint64_t length = 0;
  const BodyFraming down = ReplyFraming(*response, request, fields, length);
  // A reply with a known, positive length keeps a keep-alive client whatever the upstream said;
  // otherwise the upstream's choice stands.
  const bool stay_open =
      keep_alive && (length > 0 || !upstream_close) && down != BodyFraming::kUntilClose && !body_withheld;
  SetConnectionFields(fields, stay_open);
  const std::string reply_head =
      component::http::HeadText(component::http::StatusLine(request.version, response->get().result_int()), fields);
  if ((co_await conn->Write(reply_head)).err) {
    co_await finish(false);
    co_return false;
  }
  auto copy = co_await component::http::CopyBody(down == BodyFraming::kNone ? nullptr : conn.get(), down, *lease->conn,
                                                 up_in, *response);
  // A response the upstream frames as having no body must not have one.
  if (down == BodyFraming::kNone && !response->is_done()) copy.read.io = Error::New("unframed response body");
  co_await finish(copy.ok() && response->get().keep_alive() && !response->need_eof() && up_in.Size() == 0 &&
                  !body_withheld && !ctx->IsDone());
  cancel();
  co_return copy.ok() && stay_open && (!has_body || x->body_ok);
}

}  // namespace ferrox::listener::http
