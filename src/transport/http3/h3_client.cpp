// The client side of a connection: requests opened on the session, whole round trips, raw streams.
#include "transport/http3/h3_session_detail.hpp"

#include <boost/asio/dispatch.hpp>

#include "common/runtime/runtime.hpp"

namespace ferrox::component::http {

using detail::H3Session;
using detail::kH3ReadChunk;
using detail::OnStrand;

H3Client::H3Client(Private, transport::quic::ConnectionPtr conn, std::shared_ptr<H3Session> session)
    : quic_(std::move(conn)), session_(std::move(session)) {}

H3Client::~H3Client() { Close(); }

// Returns before the session is set up. Requests made in the meantime wait in Open for Ready, and
// a failed setup reaches them as a closed session.
std::shared_ptr<H3Client> H3Client::Start(transport::quic::ConnectionPtr conn, H3Options options) {
  auto session = std::make_shared<H3Session>(conn, false, options);
  auto client = std::make_shared<H3Client>(Private{}, conn, session);
  // The session is passed as a parameter and not captured: parameters are kept in the coroutine's
  // frame, while captures would go away with the temporary lambda.
  common::runtime::Spawn(
      session->strand(),
      [](std::shared_ptr<H3Session> s) -> Task<void> {
        if (Error err = co_await s->Setup()) {
          s->Fail(err, kH3InternalError);
          co_return;
        }
        s->StartLoops();
      }(session),
      "http3 client");
  return client;
}

Task<Result<H3ExchangePtr>> H3Client::Open(Request head, std::string scheme, std::string authority, std::string path,
                                           std::string protocol) {
  // The destructor fails the session, so a reference to the client travels with the request;
  // otherwise dropping the last outside one would end the request.
  auto keep = shared_from_this();
  co_return co_await OnStrand(session_, [s = session_, head = std::move(head), scheme = std::move(scheme),
                                         authority = std::move(authority), path = std::move(path),
                                         protocol = std::move(protocol), keep]() mutable -> Task<Result<H3ExchangePtr>> {
    co_await s->Ready();
    // The wait for Ready can also end because the session failed, hence the test after it.
    if (s->closed()) co_return Error::New("http3: connection closed").WithPayload(H3NoRequestStream{});
    co_return co_await s->Open(std::move(head), std::move(scheme), std::move(authority), std::move(path),
                               std::move(protocol), keep);
  });
}

Task<Result<Response>> H3Client::RoundTrip(context::ContextPtr ctx, Request request, std::string scheme,
                                           std::string authority, std::string path, size_t max_body_bytes) {
  if (ctx->IsDone()) co_return ctx->Err();
  // Taken out before the request is moved into Open, since the body is sent separately with Write.
  std::string body = std::move(request.body);
  auto ex = co_await Open(std::move(request), std::move(scheme), std::move(authority), std::move(path));
  if (!ex) co_return ex.error();
  // Weak, so that the callback held for the context does not keep the exchange alive.
  std::weak_ptr<H3Exchange> weak = *ex;
  auto stop = context::AfterFunc(ctx, [weak] {
    if (auto e = weak.lock()) e->Reset(kH3RequestCancelled);
  });
  // Runs the stop function on each way out, early returns included.
  struct StopOnExit {
    context::StopFunc& f;
    ~StopOnExit() { f(); }
  } guard{stop};
  if (!body.empty()) {
    if (auto w = co_await (*ex)->Write(std::as_bytes(std::span(body.data(), body.size()))); w.err) {
      // Cancelling resets the stream, which shows up here as a stream error; the context's own
      // error is reported in its place.
      co_return ctx->IsDone() ? ctx->Err() : w.err;
    }
  }
  (*ex)->CloseWrite();
  auto head = co_await (*ex)->ResponseHead();
  if (!head) co_return ctx->IsDone() ? ctx->Err() : head.error();
  Response resp = std::move(*head);
  std::vector<std::byte> buf(kH3ReadChunk);
  for (;;) {
    auto r = co_await (*ex)->Read(buf);
    resp.body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    // Zero means no limit. With a limit of 100, a body of 100 bytes passes and 101 fails; the test
    // follows the append, so the excess held is at most one chunk.
    if (max_body_bytes && resp.body.size() > max_body_bytes) {
      (*ex)->Close();
      co_return Error::New("http3: response body too large");
    }
    if (r.err) {
      if (r.err.IsEOF()) break;
      co_return ctx->IsDone() ? ctx->Err() : r.err;
    }
  }
  (*ex)->Close();
  co_return resp;
}

// Goes straight to the QUIC connection, past the session and its strand.
Task<Result<common::net::ConnPtr>> H3Client::OpenRawStream() { co_return co_await quic_->OpenStream(); }

Task<Result<H3PeerSettings>> H3Client::PeerSettings() {
  co_return co_await OnStrand(session_, [s = session_]() -> Task<Result<H3PeerSettings>> {
    co_return co_await s->PeerSettings();
  });
}

bool H3Client::Usable() const { return session_->usable() && !quic_->Closed(); }
size_t H3Client::Active() const { return session_->active(); }

// May return before the session has failed, unless called on the strand. The lambda holds the
// session, so this also works from the destructor.
void H3Client::Close() {
  asio::dispatch(session_->strand(), [s = session_] { s->Fail(Error::Closed(), kH3NoError); });
}

}  // namespace ferrox::component::http
