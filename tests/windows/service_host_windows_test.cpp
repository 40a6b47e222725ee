// The helper's service host under the service manager, with a stand-in HTTP interface
// (service_stub_windows.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace ferrox::helper::service::host {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kServiceName = L"tessarinHelperService";

fs::path ServiceStub() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(std::wstring(self, n)).parent_path() / "service_stub_windows.exe";
}

// Polls `done` every 20 ms for at most 20 s.
template <typename Done>
bool WaitFor(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  ~ScHandle() {
    if (h != nullptr) ::CloseServiceHandle(h);
  }
};

// Started from a console, the helper names the failure and ends with status 1.
TEST(ServiceHostWindows, StartOutsideTheServiceManagerIsRefused) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdError = write;
  PROCESS_INFORMATION pi{};
  std::wstring command = L"\"" + ServiceStub().wstring() + L"\"";
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  ::CloseHandle(write);
  std::string err;
  char buf[512];
  DWORD n = 0;
  while (::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) err.append(buf, n);
  ::CloseHandle(read);
  ASSERT_EQ(::WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  EXPECT_EQ(code, 1u);
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
}

// Registered and started, the helper reports RUNNING, serves, answers INTERROGATE, and a STOP is
// reported as STOPPED and ends its process with status 0. Arguments of the start request change
// nothing.
TEST(ServiceHostWindows, RunsUnderTheServiceManagerUntilStopped) {
  ScHandle scm{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(scm.h, nullptr) << ::GetLastError();
  if (ScHandle old{::OpenServiceW(scm.h, kServiceName, SERVICE_ALL_ACCESS)}; old.h != nullptr) {
    SERVICE_STATUS ignored{};
    ::ControlService(old.h, SERVICE_CONTROL_STOP, &ignored);
    ::DeleteService(old.h);
  }
  const fs::path marker = ServiceStub().wstring() + L".serving";
  std::error_code ec;
  fs::remove(marker, ec);

  const std::wstring bin_path = L"\"" + ServiceStub().wstring() + L"\"";
  ScHandle svc{::CreateServiceW(scm.h, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, bin_path.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr)};
  ASSERT_NE(svc.h, nullptr) << ::GetLastError();
  const wchar_t* args[] = {L"--ignored", L"x y"};
  ASSERT_TRUE(::StartServiceW(svc.h, 2, args)) << ::GetLastError();

  SERVICE_STATUS_PROCESS status{};
  auto query = [&] {
    DWORD needed = 0;
    return ::QueryServiceStatusEx(svc.h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                  &needed) != 0;
  };
  EXPECT_TRUE(WaitFor([&] { return query() && status.dwCurrentState == SERVICE_RUNNING; })) << status.dwCurrentState;
  EXPECT_EQ(status.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_TRUE(WaitFor([&] { return fs::exists(marker); }));

  SERVICE_STATUS answer{};
  EXPECT_TRUE(::ControlService(svc.h, SERVICE_CONTROL_INTERROGATE, &answer)) << ::GetLastError();

  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
  ASSERT_NE(process, nullptr) << ::GetLastError();
  // The service reports that it stopped (the manager would otherwise count its end as a failure),
  // and the process ends with status 0.
  ::ControlService(svc.h, SERVICE_CONTROL_STOP, &answer);
  EXPECT_EQ(::WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(query() && status.dwCurrentState == SERVICE_STOPPED) << status.dwCurrentState;
  ::DeleteService(svc.h);
  fs::remove(marker, ec);
}

}  // namespace
}  // namespace ferrox::helper::service::host
