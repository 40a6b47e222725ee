// HTTP/3 where the build has no nghttp3 1.x (cmake/quic-windows.cmake): the same interface, every
// request, stream and server failing with one reason. A client's QUIC connection is dialled before
// HTTP/3 starts on it, so its first request is where the reason shows; a server closes what it
// accepts with it.
#include "transport/http3/h3_session.hpp"

namespace ferrox::component::http {

// What every HTTP/3 call answers in this build.
inline constexpr std::string_view kH3AbsentText = "http3: not in this build (it has no HTTP/3 library)";

namespace {

// Makes a new error for each call, so that Open can attach a payload to its own.
Error H3AbsentError() { return Error::New(std::string(kH3AbsentText)); }

}  // namespace

H3Exchange::H3Exchange(std::shared_ptr<detail::H3Session> session, std::shared_ptr<detail::H3StreamState> state,
                       std::shared_ptr<void> keep)
    : session_(std::move(session)), s_(std::move(state)), keep_(std::move(keep)) {}
H3Exchange::~H3Exchange() = default;
Task<IoResult> H3Exchange::Read(std::span<std::byte>) { co_return IoResult{0, H3AbsentError()}; }
Task<IoResult> H3Exchange::Write(std::span<const std::byte>) { co_return IoResult{0, H3AbsentError()}; }
Error H3Exchange::CloseWrite() { return H3AbsentError(); }
// There is no stream to release here, so closing succeeds while the calls that would move data
// fail.
Error H3Exchange::Close() { return {}; }
net::Addr H3Exchange::LocalAddr() const { return {}; }
net::Addr H3Exchange::RemoteAddr() const { return {}; }
Executor H3Exchange::GetExecutor() const { return {}; }
Task<Result<Response>> H3Exchange::ResponseHead() { co_return H3AbsentError(); }
Task<Error> H3Exchange::Respond(const Response&) { co_return H3AbsentError(); }
// Returns at once, as there is no stream whose end could be awaited.
Task<void> H3Exchange::Gone() { co_return; }
// The result is a reference, so it needs a string that outlives the call; the static one serves
// all exchanges.
const std::string& H3Exchange::Protocol() const {
  static const std::string none;
  return none;
}
Task<Result<H3PeerSettings>> H3Exchange::PeerSettings() { co_return H3AbsentError(); }
Task<Error> H3Exchange::SendDatagram(std::span<const std::byte>) { co_return H3AbsentError(); }
Task<Result<std::vector<std::byte>>> H3Exchange::ReceiveDatagram() { co_return H3AbsentError(); }
// Zero tells the caller that no datagram payload fits.
size_t H3Exchange::MaxDatagramSize() const { return 0; }
// QUIC stream numbers are never negative, so -1 cannot be mistaken for a real one.
int64_t H3Exchange::StreamId() const { return -1; }
void H3Exchange::Reset(uint64_t) {}

H3Client::H3Client(Private, transport::quic::ConnectionPtr conn, std::shared_ptr<detail::H3Session> session)
    : quic_(std::move(conn)), session_(std::move(session)) {}
H3Client::~H3Client() { Close(); }

// Start has no way to return an error, so it gives back a client with a null session. Methods here
// must not use session_; Usable is false and requests fail.
std::shared_ptr<H3Client> H3Client::Start(transport::quic::ConnectionPtr conn, H3Options) {
  return std::make_shared<H3Client>(Private{}, std::move(conn), nullptr);
}

// The payload tells the caller that no request stream was opened, just as when the connection
// closes before a request starts.
Task<Result<H3ExchangePtr>> H3Client::Open(Request, std::string, std::string, std::string, std::string) {
  co_return H3AbsentError().WithPayload(H3NoRequestStream{});
}

Task<Result<Response>> H3Client::RoundTrip(context::ContextPtr, Request, std::string, std::string, std::string,
                                           size_t) {
  co_return H3AbsentError();
}

Task<Result<net::ConnPtr>> H3Client::OpenRawStream() { co_return H3AbsentError(); }
Task<Result<H3PeerSettings>> H3Client::PeerSettings() { co_return H3AbsentError(); }
bool H3Client::Usable() const { return false; }
size_t H3Client::Active() const { return 0; }

// Also run by the destructor, so the QUIC connection handed to Start is closed with the client,
// even if no request was made.
void H3Client::Close() {
  if (quic_) quic_->Close(kH3NoError);
}

// The text travels as the close reason, next to an internal error code.
Task<void> ServeH3(transport::quic::ConnectionPtr conn, H3ServerOptions) {
  conn->Close(kH3InternalError, kH3AbsentText);
  co_return;
}

// Closes the server before answering, so no connection is accepted.
Task<Error> AcceptH3(transport::quic::ServerPtr server, H3ServerOptions) {
  server->Close();
  co_return H3AbsentError();
}

// The error from AcceptH3 is dropped, because this form has no result to carry it.
Task<void> ServeH3(transport::quic::ServerPtr server, H3ServerOptions options) {
  co_await AcceptH3(std::move(server), std::move(options));
}

}  // namespace ferrox::component::http
