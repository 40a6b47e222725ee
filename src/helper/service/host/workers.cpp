/*
 * Runs one coroutine on a pool that shares a single io_context, and blocks the calling thread
 * until it ends.
 */
#include "helper/service/host/workers.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrox::helper::service::host {

void RunOnWorkers(Task<void> (*body)(), void (*fatal)(const char* what)) {
  try {
    asio::io_context io;
    const unsigned workers = std::max(2U, std::thread::hardware_concurrency());
    // Spawned before any thread calls run(), which would return at once if it found no work.
    asio::co_spawn(io, body(), [&io, fatal](std::exception_ptr failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          fatal(e.what());
        }
      }
      // Makes run() return on every worker, even with other tasks pending.
      io.stop();
    });
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread is a worker too: 8 processors give 7 threads here.
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread& t : threads) t.join();
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}

}  // namespace ferrox::helper::service::host
