/*
 * Spreads streams and datagram flows over pooled sessions, dialing a carrier when none should be
 * reused. Both kinds of open build a request and pass through Open, which takes a session from
 * Pick and opens a stream on it. The mutex guards the session list and is released before anything
 * is awaited.
 */
#include "transport/mux/client.hpp"

namespace ferrox::transport::mux {

namespace net = common::net;

Client::Client(Dial dial, ClientOptions options) : dial_(std::move(dial)), options_(options) {}

Client::~Client() { Reset(); }

void Client::Reset() {
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but closed after it, so no Close runs while `mu_` is held.
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) s->Close();
}

size_t Client::NumSessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Task<Result<SessionPtr>> Client::Pick() {
  const size_t min_streams =
      options_.max_connections == 0 && options_.max_streams == 0 ? 8 : static_cast<size_t>(options_.min_streams);
  {
    std::lock_guard lock(mu_);
    // Ended sessions leave the list only here or in Reset; until then NumSessions still counts
    // them.
    std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
    SessionPtr least;
    for (const auto& s : sessions_) {
      if (!least || s->NumStreams() < least->NumStreams()) least = s;
    }
    // The stream and connection limits below do not apply in this mode.
    if (options_.brutal.enabled && !sessions_.empty()) co_return sessions_.front();
    const bool room_for_new =
        options_.max_connections == 0 || sessions_.size() < static_cast<size_t>(options_.max_connections);
    if (least) {
      const size_t n = least->NumStreams();
      const bool full = options_.max_streams > 0 && n >= static_cast<size_t>(options_.max_streams);
      const bool busy = min_streams > 0 && n >= min_streams;
      // Busy only prefers a new session, while full forbids reuse. With min_streams 4, max_streams
      // 16 and max_connections 2, two sessions whose least loaded has 5 streams still share it; at
      // 16 the open fails.
      if (!full && (!busy || !room_for_new)) co_return least;
      if (!room_for_new) co_return Error::New("multiplex: every session is full");
    }
  }
  auto carrier = co_await dial_();
  if (!carrier) co_return carrier.error();
  // Keeps a reference, because the carrier is moved into the session and the rate exchange still
  // needs its socket.
  const net::ConnPtr socket = *carrier;
  auto session = StartClientSession(std::move(*carrier), options_.protocol, options_.padding);
  if (!session) co_return session.error();
  if (options_.brutal.enabled) {
    // Runs before the session joins the pool, so no other caller can pick it until the rates are
    // settled.
    if (Error e = co_await ClientBrutalExchange(**session, options_.brutal, *socket)) {
      (*session)->Close();
      co_return Error::Wrap("brutal exchange", e);
    }
  }
  std::lock_guard lock(mu_);
  sessions_.push_back(*session);
  co_return *session;
}

Task<Result<net::ConnPtr>> Client::Open(StreamRequest request) {
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto session = co_await Pick();
    if (!session) co_return session.error();
    // Passes a copy of the request, so the second attempt still has it whole. A failure of Pick
    // itself is returned without a retry.
    auto stream = co_await OpenStream(**session, request);
    if (stream) co_return stream;
    last = stream.error();
    (*session)->Close();  // the next choice does not take it again
  }
  co_return last;
}

Task<Result<net::ConnPtr>> Client::DialStream(const socks5::Addr& destination) {
  // Named: a temporary argument of an awaited call is destroyed twice by some compilers.
  StreamRequest request{.flags = 0, .destination = destination};
  co_return co_await Open(std::move(request));
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(const socks5::Addr& destination) {
  StreamRequest request{.flags = kStreamUDP | kStreamPacketAddr, .destination = destination};
  // Copied rather than moved, since NewPacketStream reads the request afterwards.
  auto stream = co_await Open(request);
  if (!stream) co_return stream.error();
  co_return NewPacketStream(request, std::move(*stream), false);
}

}  // namespace ferrox::transport::mux
