// A test front end: listens on a loopback port, starts `core` with it, and speaks the action
// channel: raw lines or actions out, replies and pushes in. Every wait is bounded; the engine is
// killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace ferrox::test {

class FrontEnd {
 public:
  // Starts `core` with the listening port (or with `args` in its place when given).
  explicit FrontEnd(std::optional<std::vector<std::string>> args = std::nullopt);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Waits for the engine's connection.
  bool Accept(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Writes bytes as they are.
  void SendRaw(const std::string& bytes);
  // Writes one action line.
  void Act(const std::string& id, const std::string& method, const boost::json::value& data = nullptr);
  // The first reply with that id (the raw line and the decoded object).
  std::optional<boost::json::object> WaitReply(const std::string& id,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::optional<std::string> WaitReplyLine(const std::string& id,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Act, then WaitReply.
  std::optional<boost::json::object> Call(const std::string& id, const std::string& method,
                                          const boost::json::value& data = nullptr,
                                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Call's "data", or the text "no reply" when none came.
  boost::json::value Data(const std::string& id, const std::string& method, const boost::json::value& data = nullptr);
  // initKelvo on `home_dir`, setupConfig of its config.yaml and startListener, with replies
  // "1" to "3": the first of them that does not answer as it should, or "" when all did.
  std::string Start(const std::string& home_dir);
  // The first push of that type whose data satisfies `match` (any when empty), not taken before.
  std::optional<boost::json::value> WaitPush(const std::string& type,
                                             const std::function<bool(const boost::json::value&)>& match = {},
                                             std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every line received so far.
  std::vector<std::string> Lines();
  // Half-closes the connection (the engine sees the end of its stream).
  void CloseWrite();
  // The engine's exit status (128 + signal when killed), or nullopt while it runs past `limit`. Once it
  // has exited, Output() holds all it wrote (read to the end of the pipe within the same limit).
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // What the engine wrote to standard output and standard error.
  std::string Output();
  uint16_t Port() const { return port_; }

 private:
  void ReadLoop();
  void OutputLoop();

  int listen_fd_ = -1;
  int fd_ = -1;
  int out_fd_ = -1;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::thread out_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
  std::string output_;
  bool output_done_ = false;
};

}  // namespace ferrox::test
