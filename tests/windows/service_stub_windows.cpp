// The helper's service host with a stand-in for its HTTP interface (built as its own executable;
// in the test binary this file compiles to nothing): "serving" marks the file named below the
// executable, then the body waits as the real interface would, until the service is stopped.
#ifdef FERROX_BUILD_SERVICE_STUB
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper/service/http/server.hpp"

namespace ferrox::helper::service::http {

Task<void> serveRoutes() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::ofstream(std::filesystem::path(std::wstring(self, n) + L".serving")) << "serving\n";
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::seconds(300));
  co_await wait.async_wait(asio::use_awaitable);
}

}  // namespace ferrox::helper::service::http
#endif
