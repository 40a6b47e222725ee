/*
 * Runs the engine's TLS 1.3 handshake for a QUIC transport on a private event loop, which turns
 * only inside Start, Receive and the destructor. Bytes given to Receive are framed as records in a
 * pipe, waking the handshake coroutine that reads from it, and Run polls until that coroutine
 * waits again. What the handshake sends and derives leaves through hooks that forward to the
 * transport's own until closing begins. A peer secret also moves the level at which Receive
 * accepts data, so the order of secrets and bytes matters.
 */
#include "component/tls/engine/quic_handshake.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "component/tls/engine/wire.hpp"

namespace ferrox::component::tls::engine {

// The handshake stream's connection: the peer's handshake bytes, framed as unprotected
// handshake records. Nothing is written to it (QuicMode sends).
class QuicCryptoPipe final : public common::net::Conn {
 public:
  explicit QuicCryptoPipe(asio::io_context& ioc)
      : ex_(ioc.get_executor()), wake_(ioc, asio::steady_timer::time_point::max()) {}

  void Feed(ByteView data) {
    // The loop body runs once even for empty input, which then queues a record with an empty body.
    // With a limit of 16384, 20000 bytes become records of 16384 and 3616.
    do {
      ByteView piece = data.first(std::min(data.size(), kMaxPlaintext));
      data = data.subspan(piece.size());
      Bytes record;
      WireWriter w(record);
      w.U8(static_cast<uint8_t>(ContentType::kHandshake));
      w.U16(0x0303);
      w.Prefixed(2, piece);
      in_.insert(in_.end(), record.begin(), record.end());
    } while (!data.empty());
    wake_.cancel();
  }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    while (in_.empty() && !closed_) {
      // The timer never expires by itself, so only a cancel from Feed or Close ends the wait. The
      // cancel arrives as an error value, not an exception, and the loop then tests the queue and
      // the flag again.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Bytes queued before Close are still delivered; the closed error comes only once the queue is
    // empty.
    if (in_.empty()) co_return IoResult{0, Error::Closed()};
    const size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, reinterpret_cast<uint8_t*>(buf.data()));
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(n));
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::byte> data) override { co_return IoResult{data.size(), {}}; }
  Error Close() override {
    closed_ = true;
    wake_.cancel();
    return {};
  }
  common::net::Addr LocalAddr() const override { return {}; }
  common::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

 private:
  Executor ex_;
  asio::steady_timer wake_;
  std::deque<uint8_t> in_;
  bool closed_ = false;
};

// The hooks capture this, so the object must stay at one address while the stream can call them.
QuicHandshake::QuicHandshake(Private, QuicMode mode) : pipe_(std::make_shared<QuicCryptoPipe>(ioc_)), outer_(std::move(mode)) {
  auto m = std::make_shared<QuicMode>();
  m->transport_params = [this] { return outer_.transport_params(); };
  m->send = [this](QuicLevel level, ByteView data) {
    if (!closing_) outer_.send(level, data);
  };
  m->alert = [this](AlertCode code) {
    // The first alert is the one kept for Alert(), though later ones are still forwarded.
    if (!alert_) alert_ = code;
    if (!closing_) outer_.alert(code);
  };
  m->secret = [this](bool write, QuicLevel level, const CipherSuite& suite, ByteView secret) {
    // Only the peer's secrets move the read level, and they do so before the transport's hook
    // runs.
    if (!write) read_level_ = static_cast<uint8_t>(level);
    if (!closing_) outer_.secret(write, level, suite, secret);
  };
  m->peer_params = [this](ByteView params) -> std::optional<std::string> {
    if (closing_) return std::string("closing");
    return outer_.peer_params(params);
  };
  mode_ = std::move(m);
}

Result<std::unique_ptr<QuicHandshake>> QuicHandshake::Client(ConfigPtr config, QuicMode mode) {
  if (!config || config->next_protos.empty()) return Error::New("tls: QUIC needs an application protocol");
  auto h = std::make_unique<QuicHandshake>(Private{}, std::move(mode));
  Recipe recipe = EngineStream::PlainRecipe(*config);
  recipe.extensions.push_back(ext::kQuicTransportParameters);
  auto stream = TRY(EngineStream::Client(h->pipe_, std::move(config), std::move(recipe)));
  stream->SetQuic(h->mode_);
  h->stream_ = std::move(stream);
  return h;
}

Result<std::unique_ptr<QuicHandshake>> QuicHandshake::Server(ConfigPtr config, QuicMode mode) {
  if (!config || config->next_protos.empty()) return Error::New("tls: QUIC needs an application protocol");
  auto h = std::make_unique<QuicHandshake>(Private{}, std::move(mode));
  auto stream = TRY(EngineStream::Server(h->pipe_, std::move(config)));
  stream->SetQuic(h->mode_);
  h->stream_ = std::move(stream);
  return h;
}

QuicHandshake::~QuicHandshake() {
  // The handshake's task ends on the closed pipe, inside this loop, with the hooks silent.
  closing_ = true;
  // Closing wakes a waiting Read with an error. The restart is needed because a loop that ran out
  // of work stays stopped and poll would return at once.
  pipe_->Close();
  ioc_.restart();
  ioc_.poll();
}

Error QuicHandshake::Start() {
  if (started_) return Error::New("tls: the QUIC handshake has started already");
  started_ = true;
  // The stream is passed as an argument so that the coroutine frame holds it; a capture would die
  // with the temporary lambda.
  asio::co_spawn(ioc_, [](EngineStreamPtr s) -> Task<Error> { co_return co_await s->Handshake(); }(stream_),
                 [this](std::exception_ptr ep, Error e) {
                   done_ = true;
                   err_ = ep ? Error::New("tls: the QUIC handshake failed unexpectedly") : std::move(e);
                 });
  return Run();
}

Error QuicHandshake::Receive(QuicLevel level, ByteView data) {
  // This test precedes the others so that late application bytes succeed, while other levels fail
  // below once the handshake is done.
  if (done_ && !err_ && level == QuicLevel::kApplication) return {};
  if (err_) return err_;
  if (!started_ || done_) return Error::New("tls: handshake data outside the handshake");
  if (static_cast<uint8_t>(level) != read_level_) return Error::New("tls: handshake data at the wrong encryption level");
  pipe_->Feed(data);
  return Run();
}

Bytes QuicHandshake::ClientRandom() const {
  const Bytes hello = stream_->SentClientHello();
  // After the handshake header and the version.
  if (hello.size() < 4 + 2 + 32) return {};
  return Bytes(hello.begin() + 6, hello.begin() + 6 + 32);
}

Error QuicHandshake::Run() {
  ioc_.restart();
  ioc_.poll();
  return err_;
}

}  // namespace ferrox::component::tls::engine
