// The connection to the front end: newline-delimited JSON actions in, replies and pushes out.
//
// The front end listens and the engine connects, by TCP to 127.0.0.1 or to a Unix-domain stream
// socket. Replies and pushes come from many tasks at once; each becomes one line, queued and
// written in order by one writer at a time, so lines never interleave and no caller waits on the
// socket. The writer is a flush on the thread that queued the first line of a batch, once that
// thread's current handler is done: the lines a burst of connections queues meanwhile leave in
// one system call, and no other thread is woken for them. A batch that begins with a push waits a
// moment (kPushDelay) on the channel's own executor for the pushes behind it, so a busy engine
// writes, and wakes the front end, a few hundred times a second rather than once per connection;
// a reply queued meanwhile cuts the wait short. Only when the socket is full does the rest wait
// for it in a task on the channel's own executor.
//
// Both directions are bounded, so a front end that misbehaves cannot grow the engine's memory. A
// line longer than kMaxActionLine ends the channel with an error. The write queue holds at most
// about kMaxQueuedBytes: past it a push is dropped (like a log event for a slow subscriber), and the
// reader reads no further action until the writer has brought the queue back under the bound, so
// a front end that stops taking its replies stops being served. Replies themselves are always
// queued: each comes from an action that was read while the queue had room; they leave ahead of
// the pushes queued before them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "base/task.hpp"
#include "base/time.hpp"
#include "common/json/writer.hpp"
#include "common/runtime/wait_queue.hpp"

namespace ferrox::hub {

// The longest action line, without its line feed.
inline constexpr size_t kMaxActionLine = size_t{16} << 20;
// The write queue's bound, in bytes.
inline constexpr size_t kMaxQueuedBytes = size_t{4} << 20;
// How long a batch that begins with a push waits for more lines before it is written.
inline constexpr Duration kPushDelay = std::chrono::milliseconds(2);

// A channel's bounds and its push delay; the engine uses the defaults, tests their own.
struct ChannelLimits {
  size_t max_line = kMaxActionLine;
  size_t max_queued = kMaxQueuedBytes;
  Duration push_delay = kPushDelay;
};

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
  explicit Channel(Socket socket, ChannelLimits limits = {});
  ~Channel();

  // Reads the next whole line, without its line feed, once the write queue is within its bound.
  // nullopt at the end of the stream, on a read error, for a last line without its line feed, and
  // for a line longer than the line bound (logged as an error), and when the wait for room is
  // cancelled. One reader at a time.
  Task<std::optional<std::string>> ReadLine();

  // Queues one reply line; write errors are ignored. Safe from any thread.
  void Send(std::string_view id, std::string_view method, std::string_view data_json, int code);
  // A push: empty id, method "message", data {"type":…,"data":…}. Dropped when the write queue is
  // full. Safe from any thread.
  void Push(std::string_view type, std::string_view data_json);
  // The same push with its data written by `write_data(json::Writer&)` straight into the line, one
  // complete value; `size_hint` is the room the line gets up front.
  template <typename WriteData>
  void PushWith(std::string_view type, WriteData&& write_data, size_t size_hint = kPushLineHint) {
    common::json::Writer w(size_hint);
    BeginPush(w, type);
    std::forward<WriteData>(write_data)(w);
    EndPush(w);
  }
  // Bytes queued and not yet written.
  size_t QueuedBytes();
  // Waits until every queued line is written (or the socket failed), at most `limit`.
  Task<void> Drain(Duration limit);

  void Close();
  // The executor the connection lives on: the reader runs here.
  Executor GetExecutor() { return socket_.get_executor(); }

 private:
  // The write queue; its waiters are readers held back while it is over its bound.
  struct Outbox {
    // The line a flush began and the socket did not finish: it leaves first.
    std::deque<std::string> unsent;
    // Replies go ahead of queued pushes: a command's answer must not wait for a backlog of
    // connection records the front end has not taken yet.
    std::deque<std::string> replies;
    std::deque<std::string> lines;  // pushes
    size_t bytes = 0;
    bool writing = false;  // a flush is on its way or a write in flight: it takes every line queued
    bool held = false;     // that flush waits out the push delay
    bool failed = false;
  };

  // A pushed connection record and its envelope fit in this much.
  static constexpr size_t kPushLineHint = 1024;
  // A push line up to its data, and its end (queued with its line feed).
  static void BeginPush(common::json::Writer& w, std::string_view type);
  void EndPush(common::json::Writer& w);
  void Enqueue(std::string line, bool droppable);
  // On the channel's executor: flushes once the push delay is over, or at once when a reply has
  // come meanwhile.
  void FlushAfterDelay();
  // Writes the queued lines without waiting; what the socket does not take is left to WriteLoop.
  void Flush();
  // Sends `lines` without waiting: the bytes the socket took, or -1 with errno set when it took none.
  ssize_t SendNow(const std::vector<std::string>& lines);
  // `n` queued bytes are gone (written, or dropped with the failed socket): readers held back
  // by the bound go on once the queue is within it.
  void Written(size_t n, bool failed);
  // Written(size, false) for the whole batch, and under the same lock the lines queued since
  // taken as the next batch (their bytes in `size`); false when none were queued: the writer's
  // turn is over.
  bool WrittenThenTake(size_t& size);
  static Task<void> WriteLoop(std::shared_ptr<Channel> self);

  Socket socket_;
  const ChannelLimits limits_;
  std::string read_buf_;
  common::runtime::detail::WaitQueue<Outbox> out_;
  // The batch being written, whose room serves the next one; only the writer (Outbox::writing)
  // uses it.
  std::vector<std::string> batch_;
  // The push delay; used only on the channel's executor.
  asio::steady_timer push_timer_;
  // A flush on another thread writes to the descriptor while Close may end it: the descriptor is
  // only used and closed under this lock, so a line never goes to a descriptor reused after Close.
  std::mutex fd_mu_;
  bool fd_closed_ = false;
};
using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace ferrox::hub
