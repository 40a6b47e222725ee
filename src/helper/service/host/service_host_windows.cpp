// The helper under the Windows service manager: the dispatcher on the main thread, the service
// main on the thread the manager gives it, RUNNING once serving begins. A STOP is reported as
// STOPPED at once and answered, and then the process ends where it stands, leaving a running
// engine alone.
#include "helper/service/host/service_host.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <system_error>


#include "helper/service/host/control.hpp"
#include "helper/service/host/workers.hpp"
#include "helper/service/http/server.hpp"

namespace ferrox::helper::service::host {
namespace {

// The name the service is registered under; installing the service is outside the program.
wchar_t kServiceName[] = L"tessarinHelperService";
constexpr const char* kDispatcherFailed = "Error: helper must be started by the service manager (os error %lu)\n";

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "helper: %s\n", what);
  std::fflush(stderr);
  ::ExitProcess(1);
}

// Set once by the service body, read by the control handler.
std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// The service manager learns of the stop from the service itself: a process that ends without
// saying so counts as one that failed (its recovery actions would start it again), and the stop
// request that ended it would get no answer.
bool ReportStopped() {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  SERVICE_STATUS_HANDLE handle = status_handle.load();
  return handle != nullptr && ::SetServiceStatus(handle, &status);
}

// Once STOPPED is reported the dispatcher returns and the process ends (helperMain). Reported from
// a thread of its own, so that the handler's answer to the stop request is normally sent first;
// should the report win, the request goes unanswered, but the service has stopped all the same.
// With nothing to report through, the process ends here.
DWORD WINAPI StopService(LPVOID) {
  if (!ReportStopped()) ::ExitProcess(0);
  return 0;
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (AnswerControl(control)) {
    case ControlAnswer::kEndProcess: {
      HANDLE stopper = ::CreateThread(nullptr, 0, StopService, nullptr, 0, nullptr);
      if (stopper == nullptr) ::ExitProcess(0);
      ::CloseHandle(stopper);
      return NO_ERROR;
    }
    case ControlAnswer::kNoError:
      return NO_ERROR;
    case ControlAnswer::kNotImplemented:
      break;
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

// The service body: register the handler, report RUNNING once, serve. A failure of either call
// leaves the helper without its HTTP interface, silently, until a STOP.
Task<void> runService() {
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(kServiceName, ControlHandler, nullptr);
  if (handle == nullptr) co_return;
  status_handle.store(handle);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  if (!::SetServiceStatus(handle, &status)) co_return;
  co_await http::serveRoutes();
}

// Arguments of a start request change nothing.
void WINAPI ServiceMain(DWORD, LPWSTR*) { RunOnWorkers(runService, Fatal); }

}  // namespace

int helperMain() {
  SERVICE_TABLE_ENTRYW table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has reported STOPPED: the process ends here with status 0, no
  // unwinding, the service main and requests in progress cut off.
  if (::StartServiceCtrlDispatcherW(table)) ::ExitProcess(0);
  std::fprintf(stderr, kDispatcherFailed, static_cast<unsigned long>(::GetLastError()));
  return 1;
}

}  // namespace ferrox::helper::service::host
