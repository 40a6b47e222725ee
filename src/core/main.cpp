// The engine's entry point: connects to the front end given on the command line and serves its
// actions until the connection ends.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime/control.hpp"
#include "common/runtime/runtime.hpp"
#include "component/profile/cachefile/cache.hpp"
#include "dns/system.hpp"
#include "hub/channel.hpp"
#include "hub/executor/executor.hpp"
#include "hub/hub.hpp"
#include "hub/wiring.hpp"
#include "log/line.hpp"
#include "platform/limits.hpp"
#include "platform/signals.hpp"

namespace {

[[noreturn]] void FatalExit(const std::string& message) {
  std::string line = ferrox::log::FormatLine(ferrox::Time::FromSystem(std::chrono::system_clock::now()).Local(), "fatal",
                                             message, false);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  std::fflush(nullptr);
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ferrox;
  if (argc < 2) {
    std::puts("Arguments error");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Writes to a peer that went away must fail with an error, not kill the engine.
  platform::IgnoreSigpipe();
  // Each proxied connection holds several descriptors; failing to raise the limit leaves the default.
  platform::RaiseDescriptorLimit();
  // The last resort of every lookup, before any configuration is applied.
  dns::InitSystemResolver();
  // The routing core lives as long as the process; everything that routes or reads the proxy table
  // is handed this one.
  auto routing = std::make_shared<tunnel::Tunnel>();
  // Every slot a lower floor leaves for the engine is filled here and checked at once: a part left
  // unconnected would otherwise fail silently, connection after connection.
  hub::InstallEngineWiring(routing);
  if (Error err = hub::CheckEngineWiring(routing)) FatalExit(err.Message());
  auto engine = std::make_shared<hub::executor::Executor>(routing);
  const std::string target = argv[1];
  // The connection, its reader and its writer live on the control side's threads (serialised by a
  // strand), away from the connection work of the I/O threads.
  const Executor ex = common::runtime::MakeStrand(common::runtime::ControlExecutor());
  auto connected = asio::co_spawn(ex, hub::Channel::Connect(ex, target), asio::use_future).get();
  if (!connected) FatalExit(connected.error().Message());
  auto hub = std::make_shared<hub::Hub>(*connected, engine);
  hub->InstallHooks();
  asio::co_spawn(ex, hub->Serve(), asio::use_future).get();
  // Cache-file writes are posted and forgotten: let the queued ones (the fake-IP pool's position
  // stored on shutdown, selections) reach the file first. Both switches opened the file already.
  if (auto cfg = engine->Current(); cfg && (cfg->Profile.StoreFakeIP || cfg->Profile.StoreSelected)) {
    auto cache = component::profile::cachefile::Cache();
    asio::co_spawn(ex, cache->OnStore([](sqlite3*) { return true; }), asio::use_future)
        .wait_for(std::chrono::seconds(2));
  }
  // Listeners, tunnels and other tasks end with the process, as they would on a crash.
  std::fflush(nullptr);
  std::_Exit(0);
}
