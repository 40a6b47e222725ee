#include "helper/service/host/service_host.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>


#include "helper/service/host/notify.hpp"
#include "helper/service/host/workers.hpp"
#include "helper/service/http/server.hpp"

namespace ferrox::helper::service::host {
namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "helper: %s\n", what);
  std::fflush(stderr);
  ::_exit(1);
}

// The service body: report readiness, then serve. A readiness report that fails leaves the
// helper without its HTTP interface, as a failed status report does.
Task<void> runService() {
  if (!NotifyReady()) co_return;
  co_await http::serveRoutes();
}

// The service main: a task run time with one worker per logical processor, blocked on the body.
void serviceMain() { RunOnWorkers(runService, Fatal); }

}  // namespace

int helperMain() {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') {
    std::fputs("Error: helper must be started by the service manager (INVOCATION_ID is not set)\n", stderr);
    return 1;
  }
  // Stop controls are taken by this thread alone: blocked here before any other thread exists, so
  // every thread inherits the mask and the signal waits for sigwait.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A session leader under the service manager: should it ever come to hold a controlling
  // terminal, that terminal's hang-up must not end it (nor, through its process group, the
  // engine). The engine's start resets every signal to its default.
  ::signal(SIGHUP, SIG_IGN);

  try {
    std::thread(serviceMain).detach();
  } catch (const std::system_error& e) {
    Fatal(e.what());
  }
  for (;;) {
    int sig = 0;
    if (::sigwait(&controls, &sig) == 0) {
      // A stop ends the process where it stands: no unwinding, no engine stop, requests in
      // progress cut off.
      ::_exit(0);
    }
  }
}

}  // namespace ferrox::helper::service::host
