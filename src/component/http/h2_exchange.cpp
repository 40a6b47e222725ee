// The whole-body exchanges of the HTTP/2 session: requests dispatched as they arrive and answered in
// one response on the server, round trips on the client.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.hpp"
#include "component/http/h2_internal.hpp"

namespace ferrox::component::http::detail {

// Called for a stream's frames until it has a channel, with one of three outcomes. A head that
// matches a stream route starts its handler at once; a head over the limit gets 431; anything else
// waits for END_STREAM and then runs the whole-body handler. `answered` keeps later frames from
// starting a second answer.
void H2Session::StartRequest(int32_t id, const std::shared_ptr<H2Stream>& stream, bool head, bool ended) {
  if (head && !stream->header_too_large && options_.stream_route && options_.stream_handler &&
      options_.stream_route(stream->request)) {
    stream->answered = true;
    stream->channel = std::make_shared<H2Channel::State>(true);
    stream->channel->Change([&](H2Channel::State::Data& d) {
      // Only an upgraded request brings body bytes with its head; they came before HTTP/2 and so
      // outside its flow control.
      if (!stream->request.body.empty()) {
        d.unflowed = stream->request.body.size();
        d.in.Append(stream->request.body);
        stream->request.body.clear();
      }
      // A request without a body is ended from the start, so the handler's first Read gets EOF.
      d.in_end = ended;
    });
    ++channels_;
    // The handler gets the shared_ptr itself, so the request outlives the map entry if the client
    // resets the stream.
    common::runtime::Spawn(strand_, RunStreamHandler(shared_from_this(), id, stream), "h2 stream handler");
    return;
  }
  if (head && stream->header_too_large && !stream->answered) {
    SubmitResponse(id, *stream, TextResponse(431, "request header fields too large\n"));
    GoAway();
    return;
  }
  if (ended && !stream->answered) {
    stream->answered = true;
    common::runtime::Spawn(strand_, RunHandler(shared_from_this(), id, stream), "h2 handler");
  }
}

void H2Session::SubmitResponse(int32_t id, H2Stream& stream, Response response) {
  stream.answered = true;
  HeaderList headers;
  headers.Add(":status", std::to_string(response.status));
  for (const auto& [name, value] : response.headers) {
    std::string lower = ToLowerASCII(name);
    if (!ConnectionSpecific(lower)) headers.Add(std::move(lower), value);
  }
  // Taken before the body is moved away, and sent for HEAD too: a 1200-byte answer to HEAD says
  // content-length 1200 but leaves out_body empty.
  headers.Add("content-length", std::to_string(response.body.size()));
  if (stream.request.method != "HEAD") stream.out_body = std::move(response.body);
  auto nv = headers.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = WholeBodySource();
  // Without a provider, nghttp2 puts END_STREAM on the HEADERS frame and ReadBody is never called.
  // Otherwise out_body must stay unchanged until the stream closes, because ReadBody copies from
  // it piece by piece.
  nghttp2_submit_response(session_, id, nv.data(), nv.size(), stream.out_body.empty() ? nullptr : &provider);
  Signal();
}

Task<void> H2Session::RunHandler(std::shared_ptr<H2Session> self, int32_t id, std::shared_ptr<H2Stream> stream) {
  // OnDataChunk has already answered this one with 413.
  if (stream->body_too_large && !options_.deliver_body_errors) co_return;
  if (stream->channel) co_return;
  bool refuse_after = stream->body_too_large;
  Response response = co_await handler_(stream->request);
  // The stream may have been reset, or the connection lost, while the handler ran.
  if (closed_.load(std::memory_order_acquire) || streams_.find(id) == streams_.end()) co_return;
  SubmitResponse(id, *stream, std::move(response));
  // With deliver_body_errors the refusal is left to the handler, so the GOAWAY waits until its
  // answer has been submitted.
  if (refuse_after) GoAway();
}

Task<Result<Response>> H2Session::RoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                            std::string authority, std::string path) {
  co_return co_await asio::co_spawn(
      strand_,
      DoRoundTrip(std::move(ctx), std::move(request), std::move(scheme), std::move(authority), std::move(path)),
      asio::use_awaitable);
}

Task<Result<Response>> H2Session::DoRoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                              std::string authority, std::string path) {
  auto self = shared_from_this();
  if (!Usable()) co_return close_why_ ? close_why_ : ErrConnectionClosed();
  HeaderList headers = RequestHeaders(request, std::move(scheme), std::move(authority), std::move(path));
  // An empty POST or PUT says content-length 0, while a GET without a body sends no such field.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    headers.Add("content-length", std::to_string(request.body.size()));
  }
  auto stream = std::make_shared<H2Stream>();
  stream->out_body = std::move(request.body);
  stream->request.method = request.method;
  // Used as a wake-up signal, not a clock: it never expires by itself, so the wait below ends by a
  // cancel or through the context.
  stream->wake = std::make_unique<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
  auto nv = headers.Build();
  nghttp2_data_provider provider{};
  provider.read_callback = WholeBodySource();
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                      stream->out_body.empty() ? nullptr : &provider, nullptr);
  if (id < 0) co_return Error::Format("http2: {}", nghttp2_strerror(id));
  streams_[id] = stream;
  active_.fetch_add(1, std::memory_order_acq_rel);
  Signal();
  // `done` is tested before waiting because cancelling a timer wakes only waits already pending; a
  // finish that came earlier would be missed.
  if (!stream->done) co_await context::Bind(ctx, stream->wake->async_wait(asio::deferred));
  if (!stream->done) {
    // The caller gave up: reset the stream; the connection goes on serving others.
    FinishStream(*stream, ctx->Err() ? ctx->Err() : Error::Canceled());
    // On a closed connection there is nothing left to reset, and the caller still gets the error
    // set above.
    if (!closed_.load(std::memory_order_acquire)) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      Signal();
    }
  }
  if (stream->err) co_return stream->err;
  stream->response.version = kHttp2;
  // The stream may stay in streams_ a little longer. OnDataChunk ignores bytes for a finished one,
  // so the moved-from response is not appended to.
  co_return std::move(stream->response);
}

}  // namespace ferrox::component::http::detail
