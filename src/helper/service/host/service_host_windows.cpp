// The helper under the Windows service manager: the dispatcher on the main thread, the service
// main on the thread the manager gives it, one RUNNING report and nothing after it. A STOP ends
// the process where it stands, leaving a running engine alone.
#include "helper/service/host/service_host.hpp"

#include <windows.h>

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

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (AnswerControl(control)) {
    case ControlAnswer::kEndProcess:
      ::ExitProcess(0);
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
  if (::StartServiceCtrlDispatcherW(table)) return 0;
  std::fprintf(stderr, kDispatcherFailed, static_cast<unsigned long>(::GetLastError()));
  return 1;
}

}  // namespace ferrox::helper::service::host
