// The connection to the front end: newline-delimited JSON actions in, replies and pushes out.
//
// The front end listens and the engine connects, by TCP to 127.0.0.1 or to a Unix-domain stream
// socket. Replies and pushes come from many tasks at once; each becomes one line, queued and
// written in order by one writer task, so lines never interleave and no caller waits on the socket.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"

namespace ferrox::hub {

// One action as the front end sends it; missing keys leave their fields empty.
struct Action {
  std::string id;
  std::string method;
  boost::json::value data;
};

// Decodes one line (without its line feed) strictly: exactly one JSON value, an object or null;
// `id` and `method`, when present, must be strings. nullopt when the line is not an action.
std::optional<Action> DecodeAction(std::string_view line);

// The line of a reply or push: {"id","method","data","code"} with `data_json` embedded as it is.
std::string EncodeResult(std::string_view id, std::string_view method, std::string_view data_json, int code);

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  // A decimal argument (optional sign, within int64) connects by TCP to "127.0.0.1:<arg>" as given;
  // anything else is the path of a Unix-domain stream socket.
  static Task<Result<std::shared_ptr<Channel>>> Connect(Executor ex, std::string target);
  explicit Channel(Socket socket);
  ~Channel();

  // Reads the next whole line (no length limit), without its line feed. nullopt at the end of the
  // stream, on a read error, and for a last line without its line feed.
  Task<std::optional<std::string>> ReadLine();

  // Queues one line; write errors are ignored.
  void Send(std::string_view id, std::string_view method, std::string_view data_json, int code);
  // A push: empty id, method "message", data {"type":…,"data":…}.
  void Push(std::string_view type, std::string_view data_json);
  // Waits until every queued line is written (or the socket failed), at most `limit`.
  Task<void> Drain(Duration limit);

  void Close();
  // The executor the connection lives on: the reader runs here.
  Executor GetExecutor() { return socket_.get_executor(); }

 private:
  static Task<void> WriteLoop(std::shared_ptr<Channel> self);

  Socket socket_;
  std::string read_buf_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::atomic<bool> failed_{false};
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace ferrox::hub
