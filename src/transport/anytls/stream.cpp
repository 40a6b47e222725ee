// A stream of an AnyTLS session: reads from what the session's receiver delivers, writes as data
// frames of the session.
#include "transport/anytls/session.hpp"

#include <algorithm>
#include <cstring>

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::anytls {

using common::net::ErrClosedPipe;

namespace {
constexpr const char* kErrBeyondRoom = "anytls: commit beyond the room handed out";
}  // namespace

Stream::Stream(SessionPtr session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      rx_(std::make_shared<common::net::deadline::Rendezvous>(session_->conn()->GetExecutor())) {}

// A stream dropped without Close still ends through the usual path, so its die hook runs and the
// peer gets a FIN. On a stream that has died already this does nothing.
Stream::~Stream() { CloseWithError(ErrClosedPipe()); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  die_hook_ = std::move(hook);
}

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  IoResult r = co_await rx_->Read(buf);
  // Delivered bytes win over a death that happens meanwhile. Without any, a dead stream reports
  // its own cause of death in place of the rendezvous's result.
  if (r.n > 0) co_return IoResult{r.n, {}};
  std::lock_guard lock(mu_);
  if (dead_) co_return IoResult{0, die_err_};
  co_return r;
}

Error Stream::WriteRefused() {
  std::lock_guard lock(mu_);
  // The deadline is tested first, so a dead stream whose deadline has passed reports a timeout.
  if (write_deadline_.Passed()) return Error::Timeout();
  if (dead_) return die_err_;
  return {};
}

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  if (Error err = WriteRefused()) co_return IoResult{0, err};
  size_t done = 0;
  // The body runs at least once, so an empty write still sends one frame without data. 70000 bytes
  // go out as frames of 65535 and 4465.
  do {
    const auto piece = data.subspan(done, std::min(kMaxFrameData, data.size() - done));
    auto frame = common::buf::PooledBuffer::Get(kHeaderSize + piece.size());
    std::memcpy(frame.data() + kHeaderSize, piece.data(), piece.size());
    IoResult r = co_await session_->WriteDataFrame(id_, frame.span());
    done += r.n;
    if (r.err) co_return IoResult{done, r.err};
  } while (done < data.size());
  co_return IoResult{done, {}};
}

Task<common::net::Conn::WriteRoomResult> Stream::WriteRoom(size_t max) {
  if (Error err = WriteRefused()) co_return WriteRoomResult{{}, err};
  // The length field has 16 bits, hence the upper bound; a `max` of 0 still yields one byte of
  // room.
  const size_t n = std::clamp<size_t>(max, 1, kMaxFrameData);
  room_ = common::buf::PooledBuffer::Get(kHeaderSize + n);
  co_return WriteRoomResult{room_.span().subspan(kHeaderSize, n), {}};
}

Task<IoResult> Stream::CommitWrite(size_t n) {
  // Taking the room first makes each one good for a single commit, whatever the outcome.
  // Committing 0 bytes gives it back unsent.
  common::buf::PooledBuffer frame = std::move(room_);
  if (n == 0) co_return IoResult{};
  if (!frame || n > frame.size() - kHeaderSize) co_return IoResult{0, Error::New(kErrBeyondRoom)};
  if (Error err = WriteRefused()) co_return IoResult{0, err};
  co_return co_await session_->WriteDataFrame(id_, frame.span().first(kHeaderSize + n));
}

void Stream::CloseLocally() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    die_err_ = Error::Closed();
    // The hook is moved out under the lock but runs after its release, as mu_ is not recursive and
    // a hook may call back into the stream.
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  rx_->CloseRead();
  if (hook) hook();
}

bool Stream::CloseWithError(const Error& err) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (dead_) return false;
    dead_ = true;
    die_err_ = err;
    hook = std::move(die_hook_);
    die_hook_ = nullptr;
  }
  rx_->CloseRead();
  if (hook) hook();
  if (session_->IsClosed()) return true;
  session_->Forget(id_);
  // Close cannot wait, so a task sends the FIN. It gets the session and id as arguments rather
  // than the stream, which may be gone by then.
  auto send_fin = [](SessionPtr s, uint32_t id) -> Task<void> { co_await s->WriteControlFrame(kCmdFin, id); };
  common::runtime::Spawn(session_->conn()->GetExecutor(), send_fin(session_, id_), "anytls fin");
  return true;
}

Error Stream::Close() {
  if (CloseWithError(ErrClosedPipe())) return {};
  std::lock_guard lock(mu_);
  return die_err_;
}

Error Stream::SetDeadline(Deadline d) {
  SetWriteDeadline(d);
  return SetReadDeadline(d);
}

Error Stream::SetReadDeadline(Deadline d) {
  if (rx_->Closed()) return ErrClosedPipe();
  rx_->SetReadDeadline(d);
  return {};
}

Error Stream::SetWriteDeadline(Deadline d) {
  std::lock_guard lock(mu_);
  write_deadline_ = d;
  return {};
}

Task<Error> Stream::HandshakeSuccess() {
  bool first = false;
  // The flag is spent even when the peer's version is too low, so a later call sends nothing
  // either.
  std::call_once(report_once_, [&] { first = true; });
  if (!first || session_->PeerVersion() < 2) co_return Error{};
  IoResult r = co_await session_->WriteControlFrame(kCmdSynAck, id_);
  co_return r.err;
}

}  // namespace ferrox::transport::anytls
