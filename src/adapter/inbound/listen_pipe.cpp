// The "named pipe" as a Unix-domain stream socket (listen.hpp).
#include <sys/socket.h>

#include "adapter/inbound/listen.hpp"
#include "common/net/unix_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/sockopt/socket_config.hpp"
#include "constant/path.hpp"

namespace ferrox::adapter::inbound {

namespace {

// The pipe's input and output buffer size.
constexpr int kPipeBuffer = 256 * 1024;

// Gives every accepted connection the pipe's buffer sizes (a Unix socket does not inherit them
// from its listener).
class PipeListener final : public common::net::Listener {
 public:
  explicit PipeListener(std::shared_ptr<common::net::UnixListener> inner) : inner_(std::move(inner)) {}
  Task<Result<common::net::ConnPtr>> Accept() override {
    auto c = co_await inner_->AcceptOn(common::runtime::IoExecutor());
    if (c && (*c)->NativeHandle() >= 0) {
      common::sockopt::SetIntOption((*c)->NativeHandle(), SOL_SOCKET, SO_SNDBUF, kPipeBuffer);
      common::sockopt::SetIntOption((*c)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, kPipeBuffer);
    }
    co_return c;
  }
  Error Close() override { return inner_->Close(); }
  common::net::Addr LocalAddr() const override { return inner_->LocalAddr(); }

 private:
  std::shared_ptr<common::net::UnixListener> inner_;
};

}  // namespace

Result<common::net::ListenerPtr> ListenNamedPipe(const Executor& ex, std::string_view path) {
  auto& home = constant::path();
  if (!home.IsSafePath(path)) return home.ErrNotSafePath(path);
  auto l = TRY(common::net::UnixListener::Listen(ex, home.Resolve(path), 0600));
  return common::net::ListenerPtr(std::make_shared<PipeListener>(std::move(l)));
}

}  // namespace ferrox::adapter::inbound
