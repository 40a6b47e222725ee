// The REST controller over its named pipe, for the wine tests (tests/windows/wine_program.sh):
// the controller and a client of the system's pipe API in one program.
//
//   pipe_controller
//
// Serves the controller on a pipe with the default security descriptor, then with one given by
// LISTEN_NAMEDPIPE_SDDL; on each, a client reads GET /version and a frame of the /traffic WebSocket
// stream, and a second client is served while the stream runs. The descriptor the pipe carries is
// read back and compared. Listening fails with a malformed descriptor and with a name without the pipe
// prefix. A bare listener's connection keeps its deadlines. Prints one line per check; exits 0 when
// all pass.
// Every wait is bounded; the program ends itself after two minutes whatever happens. (In the test
// executable this file compiles to nothing.)
#ifdef FERROX_BUILD_WINE_PROGRAM
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapter/inbound/listen.hpp"
#include "base/wide_text.hpp"
#include "common/runtime/runtime.hpp"
#include "constant/version.hpp"
#include "hub/route/server.hpp"

namespace {

using namespace ferrox;

constexpr DWORD kWait = 10000;  // ms, for each step
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// A client end, opened for overlapped I/O so that every read can be given up after a while.
class Client {
 public:
  explicit Client(const std::string& path) : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    const std::wstring name = os::Wide(path);
    const ULONGLONG end = ::GetTickCount64() + kWait;
    const DWORD access = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;
    for (;;) {
      h_ = ::CreateFileW(name.c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (h_ != INVALID_HANDLE_VALUE || ::GetTickCount64() > end) break;
      if (::GetLastError() == ERROR_PIPE_BUSY) {
        ::WaitNamedPipeW(name.c_str(), 500);
      } else {
        ::Sleep(50);
      }
    }
  }
  ~Client() {
    if (Open()) ::CloseHandle(h_);
    ::CloseHandle(event_);
  }
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return h_; }

  bool Send(const std::string& text) {
    DWORD n = 0;
    return Finish(::WriteFile(h_, text.data(), static_cast<DWORD>(text.size()), nullptr, Overlapped()), n) &&
           n == text.size();
  }

  // Reads until `got` holds `want` (or the stream ends, or the wait is over).
  bool ReadUntil(std::string& got, const std::string& want) {
    const ULONGLONG end = ::GetTickCount64() + kWait;
    while (got.find(want) == std::string::npos && ::GetTickCount64() < end) {
      char buf[4096];
      DWORD n = 0;
      if (!Finish(::ReadFile(h_, buf, sizeof buf, nullptr, Overlapped()), n) || n == 0) break;
      got.append(buf, n);
    }
    return got.find(want) != std::string::npos;
  }

 private:
  OVERLAPPED* Overlapped() {
    ov_ = {};
    ov_.hEvent = event_;
    return &ov_;
  }
  bool Finish(BOOL started, DWORD& n) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event_, kWait) != WAIT_OBJECT_0) {
      ::CancelIoEx(h_, &ov_);
      ::GetOverlappedResult(h_, &ov_, &n, TRUE);
      return false;
    }
    return ::GetOverlappedResult(h_, &ov_, &n, FALSE) != 0;
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
  HANDLE event_;
  OVERLAPPED ov_{};
};

// The access list of the pipe, in SDDL form ("" when it cannot be read).
std::string Dacl(HANDLE pipe) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS) {
    return {};
  }
  LPWSTR text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                            nullptr)) {
    out = os::Utf8(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

constexpr const char* kUpgrade =
    "GET /traffic HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The accept value of that key (the header's name in any letter case).
constexpr const char* kAccept = "Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";

// Waits until the pipe server's address is `want` ("": none runs).
bool PipeServerAt(const std::string& want) {
  const ULONGLONG end = ::GetTickCount64() + kWait;
  auto at = [] {
    std::string a = hub::route::ServerAddr(hub::route::ServerKind::kPipe).String();
    return a == "<nil>" ? std::string() : a;
  };
  while (at() != want && ::GetTickCount64() < end) ::Sleep(20);
  return at() == want;
}

void Version(const std::string& path, const std::string& label) {
  Client c(path);
  std::string reply;
  Check(c.Open() && c.Send("GET /version HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n") &&
            c.ReadUntil(reply, "}"),
        label + ": GET /version answers");
  Check(reply.starts_with("HTTP/1.1 200") &&
            reply.find(std::string("\"version\":\"") + std::string(constant::kVersion)) != std::string::npos,
        label + ": 200 with the version");
}

// Serves the controller on `path`, whose access list must grant the accounts `granted` (SDDL
// names, such as BU) and not `absent`.
void ServeOn(const std::string& path, const std::string& label, const std::vector<std::string>& granted,
             const std::string& absent) {
  hub::route::Config cfg;
  cfg.PipeAddr = path;
  cfg.Secret = "not asked on the pipe";
  hub::route::ReCreateServer(cfg);
  Check(PipeServerAt(path), label + ": the controller listens on " + path);
  Version(path, label);

  Client ws(path);
  std::string got;
  Check(ws.Open() && ws.Send(kUpgrade) && ws.ReadUntil(got, "\r\n\r\n"), label + ": the upgrade is answered");
  Check(got.starts_with("HTTP/1.1 101") && got.find(kAccept) != std::string::npos, label + ": 101 with the accept key");
  got.erase(0, got.find("\r\n\r\n") + 4);
  // One text frame of the one-second ticker.
  Check(ws.ReadUntil(got, "}") && !got.empty() && static_cast<unsigned char>(got[0]) == 0x81 &&
            got.find("\"upTotal\"") != std::string::npos,
        label + ": a traffic frame arrives");
  // The stream holds one instance; the next client has its own.
  Version(path, label + " (beside the stream)");
  const std::string seen = Dacl(ws.Handle());
  bool as_given = ws.Open() && !seen.empty() && seen.find(";;;" + absent + ")") == std::string::npos;
  for (const auto& who : granted) as_given = as_given && seen.find(";;;" + who + ")") != std::string::npos;
  Check(as_given, label + ": the pipe's access list is the descriptor's: " + seen);
}

// Runs `task` on an I/O thread and waits for its result, at most a step's wait.
template <typename T>
std::optional<T> RunTask(Task<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  asio::co_spawn(
      common::runtime::IoExecutor(),
      [done, task = std::move(task)]() mutable -> Task<void> { done->set_value(co_await std::move(task)); },
      asio::detached);
  if (result.wait_for(std::chrono::milliseconds(kWait)) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// A connection's deadlines: a read past its deadline times out, and the connection reads on once
// the deadline is lifted; closing it ends the client's stream.
void Deadlines(const std::string& path) {
  auto listener = adapter::inbound::ListenNamedPipe(common::runtime::IoExecutor(), path);
  if (!listener) return Check(false, "listen " + path + ": " + listener.error().Message());
  auto accepted = std::async(std::launch::async, [&] { return RunTask((*listener)->Accept()); });
  Client c(path);
  auto conn = accepted.get();
  if (!c.Open() || !conn || !*conn) return Check(false, "a client of a bare pipe listener is accepted");
  common::net::ConnPtr server = **conn;
  auto read = [&]() -> Task<IoResult> {
    std::array<std::byte, 16> buf;
    co_return co_await server->Read(buf);
  };
  server->SetReadDeadline(common::net::DeadlineAfter(std::chrono::milliseconds(200)));
  auto late = RunTask(read());
  Check(late && late->err.IsTimeout(), "a read past its deadline times out");
  server->SetReadDeadline(common::net::kNoDeadline);
  server->SetWriteDeadline(common::net::DeadlineAfter(std::chrono::seconds(30)));
  auto sent = std::async(std::launch::async, [&] { return c.Send("ping"); });
  auto got = RunTask(read());
  Check(sent.get() && got && got->n == 4 && !got->err, "with the deadline lifted the connection reads on");
  server->Close();
  std::string rest;
  Check(!c.ReadUntil(rest, "x") && rest.empty(), "closing the connection ends the client's stream");
  (*listener)->Close();
}

}  // namespace

int main() {
  std::thread([] {
    ::Sleep(120 * 1000);
    std::puts("FAIL the test ran out of time");
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();

  const std::string path = R"(\\.\pipe\ferrox-controller-)" + std::to_string(::GetCurrentProcessId());
  ::_putenv("LISTEN_NAMEDPIPE_SDDL=");
  ServeOn(path, "default descriptor", {"BU", "SY"}, "WD");

  ::_putenv("LISTEN_NAMEDPIPE_SDDL=D:P(A;;GA;;;WD)");
  ServeOn(path + "-given", "given descriptor", {"WD"}, "BU");

  ::_putenv("LISTEN_NAMEDPIPE_SDDL=D:(A;;nonsense");
  auto bad = adapter::inbound::ListenNamedPipe(common::runtime::IoExecutor(), path + "-bad");
  Check(!bad, "a malformed descriptor fails the listen");
  ::_putenv("LISTEN_NAMEDPIPE_SDDL=");

  auto unprefixed = adapter::inbound::ListenNamedPipe(common::runtime::IoExecutor(), "ferrox-controller");
  Check(!unprefixed && unprefixed.error().Message() == R"(windows namedpipe must start with "\\.\pipe\")",
        "a name without the pipe prefix: " + (unprefixed ? std::string("listens") : unprefixed.error().Message()));

  hub::route::ReCreateServer({});
  Check(PipeServerAt(""), "the pipe server closes");
  Deadlines(path + "-bare");
  std::printf("%s\n", failures == 0 ? "PASS" : "FAILED");
  std::fflush(stdout);
  std::_Exit(failures == 0 ? 0 : 1);
}
#endif  // FERROX_BUILD_WINE_PROGRAM
