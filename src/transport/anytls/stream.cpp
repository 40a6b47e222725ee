// A stream of an AnyTLS session: reads from what the session's receiver delivers, writes as data
// frames of the session.
#include "transport/anytls/session.hpp"

#include "common/net/errors.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::transport::anytls {

using common::net::ErrClosedPipe;

Stream::Stream(SessionPtr session, uint32_t id)
    : session_(std::move(session)),
      id_(id),
      rx_(std::make_shared<common::net::deadline::Rendezvous>(session_->conn()->GetExecutor())) {}

Stream::~Stream() { CloseWithError(ErrClosedPipe()); }

void Stream::SetDieHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  die_hook_ = std::move(hook);
}

Task<IoResult> Stream::Read(std::span<std::byte> buf) {
  IoResult r = co_await rx_->Read(buf);
  if (r.n > 0) co_return IoResult{r.n, {}};
  std::lock_guard lock(mu_);
  if (dead_) co_return IoResult{0, die_err_};
  co_return r;
}

Task<IoResult> Stream::Write(std::span<const std::byte> data) {
  {
    std::lock_guard lock(mu_);
    if (write_deadline_.Passed()) co_return IoResult{0, Error::Timeout()};
    if (dead_) co_return IoResult{0, die_err_};
  }
  size_t done = 0;
  do {
    const auto piece = data.subspan(done, std::min(kMaxFrameData, data.size() - done));
    IoResult r = co_await session_->WriteDataFrame(id_, piece);
    done += r.n;
    if (r.err) co_return IoResult{done, r.err};
  } while (done < data.size());
  co_return IoResult{done, {}};
}

void Stream::CloseLocally() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    if (dead_) return;
    dead_ = true;
    die_err_ = Error::Closed();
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
  std::call_once(report_once_, [&] { first = true; });
  if (!first || session_->PeerVersion() < 2) co_return Error{};
  IoResult r = co_await session_->WriteControlFrame(kCmdSynAck, id_);
  co_return r.err;
}

}  // namespace ferrox::transport::anytls
