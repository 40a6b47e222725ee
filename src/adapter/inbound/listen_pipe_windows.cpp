// The named pipe of the system (listen.hpp): overlapped pipe instances on the I/O threads'
// completion ports, each served as a Conn through Asio's stream handle.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "adapter/inbound/listen.hpp"
#include "base/clock_timer.hpp"
#include "base/wide_text.hpp"
#include "common/net/asio_error.hpp"
#include "common/runtime/runtime.hpp"

namespace ferrox::adapter::inbound {

namespace {

using common::net::Addr;
using Handle = asio::windows::stream_handle;

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";
constexpr const char* kSddlVariable = "LISTEN_NAMEDPIPE_SDDL";
constexpr DWORD kPipeBuffer = 256 * 1024;

Error LastError() { return Error::FromSystemCode(static_cast<int>(::GetLastError())); }

// The converted descriptor, freed with the system's allocator it came from.
struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() { ::LocalFree(sd); }
};

Result<std::shared_ptr<SecurityDescriptor>> PipeDescriptor() {
  const char* given = std::getenv(kSddlVariable);
  const std::wstring sddl = os::Wide(given != nullptr && *given != '\0' ? std::string_view(given) : kDefaultPipeSddl);
  auto d = std::make_shared<SecurityDescriptor>();
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &d->sd, nullptr)) {
    return LastError();
  }
  return d;
}

// A connected pipe instance. Reads and writes run on its executor; a deadline cancels the
// handle's pending operations when it passes, and an operation cancelled for the other
// direction's deadline carries on.
class PipeConn final : public common::net::Conn {
 public:
  PipeConn(Handle handle, Addr addr)
      : ex_(handle.get_executor()), handle_(std::move(handle)), addr_(std::move(addr)), read_timer_(ex_),
        write_timer_(ex_) {}
  ~PipeConn() override { Close(); }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return IoResult{};
    for (;;) {
      if (Error e = Stopped(read_deadline_)) co_return IoResult{0, e};
      auto [ec, n] = co_await handle_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                      asio::as_tuple(asio::use_awaitable));
      if (n > 0) co_return IoResult{n, {}};
      // An empty write of the client completes a read with nothing; a cancel may be the other
      // direction's deadline: both leave the stream as it was.
      if (!ec || ec == asio::error::operation_aborted) continue;
      if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return IoResult{0, Error::EOF_()};
      co_return IoResult{0, closed_ ? Error::Closed() : common::net::FromAsio(ec)};
    }
  }

  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (Error e = Stopped(write_deadline_)) co_return IoResult{done, e};
      auto [ec, n] = co_await asio::async_write(handle_, asio::buffer(data.data() + done, data.size() - done),
                                                asio::as_tuple(asio::use_awaitable));
      done += n;
      if (ec && ec != asio::error::operation_aborted) {
        co_return IoResult{done, closed_ ? Error::Closed() : common::net::FromAsio(ec)};
      }
    }
    co_return IoResult{done, {}};
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    read_timer_.Cancel();
    write_timer_.Cancel();
    boost::system::error_code ec;
    handle_.close(ec);
    return {};
  }

  Addr LocalAddr() const override { return addr_; }
  Addr RemoteAddr() const override { return addr_; }
  Error SetReadDeadline(Deadline d) override { return Arm(read_timer_, read_deadline_, d); }
  Error SetWriteDeadline(Deadline d) override { return Arm(write_timer_, write_deadline_, d); }
  Executor GetExecutor() const override { return ex_; }

 private:
  Error Stopped(const std::atomic<Deadline>& deadline) const {
    if (closed_) return Error::Closed();
    if (deadline.load().Passed()) return Error::Timeout();
    return {};
  }

  Error Arm(ClockTimer& timer, std::atomic<Deadline>& slot, Deadline d) {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed();
    slot = d;
    timer.Cancel();
    if (!d.IsSet()) return {};
    timer.Arm(d.Instant(), [self = std::static_pointer_cast<PipeConn>(shared_from_this()), &slot, d] {
      std::lock_guard lock(self->mu_);
      boost::system::error_code ec;
      if (!self->closed_ && slot.load() == d) self->handle_.cancel(ec);
    });
    return {};
  }

  Executor ex_;
  Handle handle_;
  Addr addr_;
  std::mutex mu_;  // Close against the deadlines' cancels
  std::atomic<bool> closed_{false};
  std::atomic<Deadline> read_deadline_{};
  std::atomic<Deadline> write_deadline_{};
  ClockTimer read_timer_;
  ClockTimer write_timer_;
};

class NamedPipeListener final : public common::net::Listener {
 public:
  NamedPipeListener(std::wstring name, std::string path, std::shared_ptr<SecurityDescriptor> sd, Handle first)
      : name_(std::move(name)), path_(std::move(path)), sd_(std::move(sd)), waiting_(std::move(first)) {}
  ~NamedPipeListener() override { Close(); }

  // A new instance of the pipe `name`; the first one of a name claims it (another process's pipe
  // of that name makes it fail).
  static Result<Handle> Instance(const Executor& ex, const std::wstring& name, SecurityDescriptor& sd, bool first) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), sd.sd, FALSE};
    const DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = ::CreateNamedPipeW(name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    Handle handle(ex);
    boost::system::error_code ec;
    handle.assign(h, ec);
    if (ec) {
      ::CloseHandle(h);
      return common::net::FromAsio(ec);
    }
    return handle;
  }

  // Waits for a client on the waiting instance; once one connects, the next instance takes its
  // place before the connected one is handed out.
  Task<Result<common::net::ConnPtr>> Accept() override {
    for (;;) {
      auto [ec] = co_await ConnectClient();
      std::lock_guard lock(mu_);
      if (closed_) co_return Error::Closed();
      if (ec && ec.value() != ERROR_NO_DATA) co_return common::net::FromAsio(ec);
      // The next client is served on the next I/O thread.
      auto next = Instance(common::runtime::IoExecutor(), name_, *sd_, false);
      if (!next) co_return next.error();
      Handle connected = std::exchange(waiting_, std::move(*next));
      // A client that came and went before the connect completed leaves nothing to serve.
      if (ec) continue;
      co_return common::net::ConnPtr(std::make_shared<PipeConn>(std::move(connected), LocalAddr()));
    }
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Closed();
    closed_ = true;
    boost::system::error_code ec;
    waiting_.close(ec);
    return {};
  }

  Addr LocalAddr() const override { return Addr("pipe", path_, 0); }

 private:
  // ConnectNamedPipe as an overlapped operation on the waiting instance.
  Task<std::tuple<boost::system::error_code>> ConnectClient() {
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mu_);
          asio::windows::overlapped_ptr op(
              waiting_.get_executor(),
              [h = std::move(handler)](boost::system::error_code ec, size_t) mutable { std::move(h)(ec); });
          if (closed_) {
            op.complete(asio::error::operation_aborted, 0);
            return;
          }
          if (::ConnectNamedPipe(waiting_.native_handle(), op.get())) {
            op.complete({}, 0);
            return;
          }
          const DWORD err = ::GetLastError();
          if (err == ERROR_IO_PENDING) {
            op.release();
          } else {
            // ERROR_PIPE_CONNECTED: the client came before the call.
            op.complete({static_cast<int>(err == ERROR_PIPE_CONNECTED ? 0 : err), asio::error::get_system_category()}, 0);
          }
        },
        token);
  }

  std::wstring name_;
  std::string path_;
  std::shared_ptr<SecurityDescriptor> sd_;
  std::mutex mu_;
  bool closed_ = false;
  Handle waiting_;
};

}  // namespace

Result<common::net::ListenerPtr> ListenNamedPipe(const Executor& ex, std::string_view path) {
  if (!path.starts_with(kPipePrefix)) {
    return Error::Format("windows namedpipe must start with \"{}\"", kPipePrefix);
  }
  auto sd = TRY(PipeDescriptor());
  const std::wstring name = os::Wide(path);
  auto first = TRY(NamedPipeListener::Instance(ex, name, *sd, true));
  return common::net::ListenerPtr(
      std::make_shared<NamedPipeListener>(name, std::string(path), std::move(sd), std::move(first)));
}

}  // namespace ferrox::adapter::inbound
