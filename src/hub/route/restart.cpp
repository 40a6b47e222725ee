// /restart and /upgrade: restarting and upgrading the engine, the web UI and the geo databases,
// through the process hooks tests replace.
#include <cstring>
#include <mutex>

#include "base/text.hpp"
#include "common/runtime/runtime.hpp"
#include "component/updater/core.hpp"
#include "component/updater/geo.hpp"
#include "component/updater/ui.hpp"
#include "hub/executor/executor.hpp"
#include "hub/route/handlers.hpp"
#include "hub/route/own_program.hpp"
#include "hub/route/process.hpp"
#include "hub/route/router.hpp"
#include "log/log.hpp"

namespace ferrox::hub::route {
namespace {

// Guards g_hooks, which SetProcessHooks may replace while requests are reading it.
std::mutex g_hooks_mu;
ProcessHooks g_hooks;

// Returns a copy, so the lock is released before a hook runs. A slow hook blocks nobody, and one
// that calls SetProcessHooks does not deadlock.
ProcessHooks Hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_hooks;
}

Result<std::string> Executable() {
  auto hooks = Hooks();
  return hooks.executable ? hooks.executable() : OwnExecutable();
}

// Runs the restart in a spawned task, so the route that asked for it can return. The hook is
// picked at this moment, not when the task starts.
void StartRestart(std::string exe) {
  auto hooks = Hooks();
  auto restart = hooks.restart ? hooks.restart : RestartExecutable;
  // The function and the path are passed as parameters and not captured: parameters are moved into
  // the coroutine's frame, while captures would die with the temporary lambda.
  common::runtime::Spawn(
      [](std::function<void(std::string)> fn, std::string exe) -> Task<void> {
        fn(std::move(exe));
        co_return;
      }(std::move(restart), std::move(exe)),
      "restart");
}

// This process's arguments after the program name.
std::vector<std::string> Arguments() {
  std::vector<std::string> args = OwnCommandLine();
  // The program name is dropped because StartProgram receives the path separately; an empty
  // command line stays empty.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void WriteStatusOk(ResponseWriter& w) {
  WriteJSONText(w, 200, R"({"status":"ok"})");
}

Task<void> Restart(RouteRequest&, ResponseWriter& w) {
  // Resolved before anything is answered, so that a failure can still be reported as a 500.
  auto exe = Executable();
  if (!exe) {
    WriteError(w, 500, NewError(fmt::format("getting path: {}", exe.error().Message())));
    co_return;
  }
  // The answer is written and flushed before the restart is started, since the restart ends this
  // process. A failed flush does not stop the restart.
  WriteStatusOk(w);
  (void)co_await w.Flush();
  StartRestart(std::move(*exe));
}

Task<void> UpgradeCore(RouteRequest& r, ResponseWriter& w) {
  log::Infoln("start update");
  auto exe = Executable();
  if (!exe) {
    WriteError(w, 500, NewError(fmt::format("getting path: {}", exe.error().Message())));
    co_return;
  }
  // Refused before the updater is called, because this path names the running process's own image
  // and not a file an upgrade could replace.
  if (*exe == kCheckedCopy) {
    WriteError(w, 500, NewError(std::string(kErrCheckedCopy)));
    co_return;
  }
  const std::string channel = r.Query("channel");
  // Only the exact text "true" forces the update; "1" or "True" does not.
  const bool force = r.Query("force") == "true";
  Error err = co_await component::updater::DefaultCoreUpdater().Update(*exe, channel, force);
  if (err) {
    log::Warnln("{}", err);
    WriteError(w, 500, NewError(err.Message()));
    co_return;
  }
  WriteStatusOk(w);
  (void)co_await w.Flush();
  // Reached only after a successful update; each failure above returns and leaves the running
  // engine as it is.
  StartRestart(std::move(*exe));
}

Task<void> UpdateUI(RouteRequest&, ResponseWriter& w) {
  auto ui = executor::CurrentUIUpdater();
  // The executor may have no current updater, in which case one is made for this request alone.
  if (!ui) ui = component::updater::NewUiUpdater("", "", "");
  if (Error err = co_await ui->DownloadUI()) {
    log::Warnln("{}", err);
    WriteError(w, 500, NewError(err.Message()));
    co_return;
  }
  WriteStatusOk(w);
  (void)co_await w.Flush();
}

}  // namespace

Task<void> UpdateGeoDatabases(RouteRequest&, ResponseWriter& w) {
  auto hooks = Hooks();
  auto update = hooks.update_geo_databases ? hooks.update_geo_databases : component::updater::UpdateGeoDatabases;
  Error err = co_await update();
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: {}", err);
    WriteError(w, 500, NewError(err.Message()));
    co_return;
  }
  NoContent(w);
}

// Replaces the whole set, so members left empty go back to the defaults. A request that has
// already copied the hooks carries on with the old ones.
void SetProcessHooks(ProcessHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  g_hooks = std::move(hooks);
}

void RestartExecutable(std::string exe) {
  // The engine is shut down before the new program starts, so the two do not run side by side.
  executor::Shutdown();
  const std::vector<std::string> args = Arguments();
  std::string quoted = "[";
  // A quoted list longer than "[" already has an entry, so a space goes before every argument but
  // the first: ["-d" "/etc"].
  for (const std::string& a : args) quoted += (quoted.size() > 1 ? " " : "") + Quote(a);
  quoted += "]";
  log::Infoln("restarting: {} {}", Quote(exe), quoted);
  const int rc = StartProgram(exe, args);
  if (rc != 0) log::Fatalln("restarting: {}", std::strerror(rc));
  // _Exit skips the usual exit steps, including the flushing of stdio buffers, so that is done by
  // hand here.
  std::fflush(nullptr);
  std::_Exit(0);
}

RouterPtr RestartRouter() {
  RouterPtr r = Router::New();
  r->Post("/", Restart);
  return r;
}

RouterPtr UpgradeRouter() {
  RouterPtr r = Router::New();
  r->Post("/", UpgradeCore);
  r->Post("/ui", UpdateUI);
  r->Post("/geo", UpdateGeoDatabases);
  return r;
}

}  // namespace ferrox::hub::route
