// Plumbing shared by the HTTP layer's tests: an io_context on a thread of its own (peers such as
// curl run blocking on the test thread meanwhile), bounded waits for tasks on it, and a raw
// loopback client for exchanges no real client would make.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/task.hpp"

namespace ferrox::testing::http {

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Lets the work still queued (connections tearing down after their server closed them) run out,
  // for at most five seconds, before stopping: work cut off here could leave cycles behind.
  ~IoThread() {
    work_.reset();
    for (int i = 0; i < 500 && !io_.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    thread_.join();
  }
  Executor executor() { return io_.get_executor(); }

  // Runs `task` on the thread and waits for it at most `limit`; nullopt (and a failure) after that.
  template <typename T>
  std::optional<T> Await(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      return std::nullopt;
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

struct RawReply {
  std::string data;
  bool closed = false;  // the server closed the connection (EOF or reset) within the wait
};

// Connects to 127.0.0.1:`port`, sends `request`, and reads until the server closes or `limit`
// passes, sending `repeat` (when not empty) every 100 ms meanwhile.
RawReply RawExchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(5), const std::string& repeat = {});

}  // namespace ferrox::testing::http
