#include "hub/channel.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>

#include "base/clock.hpp"
#include "common/json/writer.hpp"
#include "common/net/socket_calls.hpp"
#include "common/runtime/current.hpp"
#include "common/runtime/runtime.hpp"
#include "log/log.hpp"

namespace ferrox::hub {
namespace {

bool IsDecimalInt64(std::string_view s) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // from_chars refuses a leading '+'; the range is the same for both signs' magnitudes but one.
  std::string_view num = s.front() == '+' ? s.substr(1) : s;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  return ec == std::errc() && ptr == num.data() + num.size();
}

}  // namespace

std::optional<Action> DecodeAction(std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec) return std::nullopt;
  Action a;
  if (v.is_null()) return a;
  if (!v.is_object()) return std::nullopt;
  auto& obj = v.as_object();
  // Keys are matched as an exact-name decoder would; a string field given another type fails.
  for (auto& [key, value] : obj) {
    if (key == "id" || key == "method") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      (key == "id" ? a.id : a.method) = std::string(value.as_string());
    } else if (key == "data") {
      a.data = std::move(value);
    }
  }
  return a;
}

std::string EncodeResult(std::string_view id, std::string_view method, std::string_view data_json, int code) {
  common::json::Writer w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("method").String(method);
  w.Key("data").Raw(data_json.empty() ? std::string_view("null") : data_json);
  w.Key("code").Int(code);
  w.EndObject();
  return w.Take();
}

Task<Result<std::shared_ptr<Channel>>> Channel::Connect(Executor ex, std::string target) {
  Socket socket(ex);
  boost::system::error_code ec;
  if (IsDecimalInt64(target)) {
    // The argument is appended as given, so "+7890" or "-1" fail like any bad port.
    std::string_view port_text = target;
    uint16_t port = 0;
    auto [ptr, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (perr != std::errc() || ptr != port_text.data() + port_text.size()) {
      co_return Error::Format("dial tcp: address 127.0.0.1:{}: invalid port", target);
    }
    asio::generic::stream_protocol::endpoint ep(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    socket.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::Format("dial tcp 127.0.0.1:{}: connect: {}", target, ec.message());
  } else {
    asio::generic::stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(target)};
    socket.open(ep.protocol(), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::Format("dial unix {}: connect: {}", target, ec.message());
  }
  // Programs the engine starts must not inherit the front end's connection.
  common::net::sys::KeepFromChildren(static_cast<int>(socket.native_handle()));
  co_return std::make_shared<Channel>(std::move(socket));
}

Channel::Channel(Socket socket, ChannelLimits limits)
    : socket_(std::move(socket)), limits_(limits), push_timer_(socket_.get_executor()) {}

Channel::~Channel() = default;

Task<std::optional<std::string>> Channel::ReadLine() {
  // A failed writer releases the reader too: the read then meets the same dead connection.
  auto room = [max = limits_.max_queued](Outbox& o) { return o.bytes <= max || o.failed; };
  if (!out_.With(room) && !co_await out_.Wait(room)) co_return std::nullopt;
  // The buffer may hold the line and its line feed, no more: a longer line stops the read with
  // not_found instead of growing it.
  auto [ec, n] = co_await asio::async_read_until(socket_, asio::dynamic_buffer(read_buf_, limits_.max_line + 1), '\n',
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::not_found) {
    log::Errorln("action channel: a line longer than {} bytes, closing the channel", limits_.max_line);
    read_buf_ = std::string();
    co_return std::nullopt;
  }
  // A last line without its line feed is not an action.
  if (ec) co_return std::nullopt;
  std::string line = read_buf_.substr(0, n - 1);
  read_buf_.erase(0, n);
  co_return line;
}

void Channel::Send(std::string_view id, std::string_view method, std::string_view data_json, int code) {
  std::string line = EncodeResult(id, method, data_json, code);
  line.push_back('\n');
  Enqueue(std::move(line), false);
}

void Channel::Push(std::string_view type, std::string_view data_json) {
  // The envelope adds some 70 bytes and the type.
  PushWith(type, [data_json](common::json::Writer& w) { w.Raw(data_json); }, data_json.size() + type.size() + 96);
}

void Channel::BeginPush(common::json::Writer& w, std::string_view type) {
  // EncodeResult's line with id "", method "message" and the data {"type":…,"data":…}.
  w.BeginObject().Key("id").String("").Key("method").String("message");
  w.Key("data").BeginObject().Key("type").String(type).Key("data");
}

void Channel::EndPush(common::json::Writer& w) {
  w.EndObject().Key("code").Int(0).EndObject();
  std::string line = w.Take();
  line.push_back('\n');
  Enqueue(std::move(line), true);
}

size_t Channel::QueuedBytes() {
  return out_.With([](Outbox& o) { return o.bytes; });
}

void Channel::Enqueue(std::string line, bool droppable) {
  enum class Then { kNothing, kFlush, kHold, kHurry };
  const Then then = out_.With([&](Outbox& o) {
    if (o.failed) return Then::kNothing;
    if (droppable && o.bytes + line.size() > limits_.max_queued) return Then::kNothing;
    o.bytes += line.size();
    (droppable ? o.lines : o.replies).push_back(std::move(line));
    if (!std::exchange(o.writing, true)) {
      o.held = droppable && limits_.push_delay > Duration::zero();
      return o.held ? Then::kHold : Then::kFlush;
    }
    // A reply behind held pushes: the batch goes now.
    if (!droppable && std::exchange(o.held, false)) return Then::kHurry;
    return Then::kNothing;
  });
  switch (then) {
    case Then::kNothing:
      return;
    case Then::kFlush: {
      // The first line of a batch of pushes: an I/O thread flushes it itself once its current
      // handler is done, with whatever it and other threads queued meanwhile. A reply goes to the
      // channel's executor, never behind the connection work queued on an I/O thread.
      const std::optional<Executor> own = droppable ? common::runtime::OwnIoExecutor() : std::nullopt;
      asio::post(own ? *own : Executor(socket_.get_executor()), [self = shared_from_this()] { self->Flush(); });
      return;
    }
    case Then::kHold:
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->FlushAfterDelay(); });
      return;
    case Then::kHurry:
      // Ends the delay's wait; when the wait has not begun yet, FlushAfterDelay sees the hold gone
      // and flushes at once.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->push_timer_.cancel(); });
      return;
  }
}

void Channel::FlushAfterDelay() {
  if (!out_.With([](Outbox& o) { return o.held; })) {
    Flush();
    return;
  }
  push_timer_.expires_after(limits_.push_delay);
  push_timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
    self->out_.With([](Outbox& o) { o.held = false; });
    self->Flush();
  });
}

namespace {

// A write that waits for the socket takes at most about this much of the pushes, so a reply queued
// meanwhile waits for no more than that (and what the socket holds) before it goes.
constexpr size_t kPushBytesPerWrite = 64 << 10;

// The lines taken from one queue for a write (at least one, then while under `limit` bytes), and
// their bytes.
size_t TakeLines(std::deque<std::string>& queued, std::vector<std::string>& batch, size_t limit = SIZE_MAX) {
  size_t size = 0;
  for (; !queued.empty() && (size == 0 || size < limit); queued.pop_front()) {
    size += queued.front().size();
    batch.push_back(std::move(queued.front()));
  }
  return size;
}

// Under the queue's lock: the queued lines into `batch` (their bytes in `size`), or, with none
// queued, the end of the writer's turn. Once the turn is over another flush may begin at once, so
// the ending writer touches the batch no more.
template <typename Box>
bool TakeBatch(Box& o, std::vector<std::string>& batch, size_t& size, size_t push_limit = SIZE_MAX) {
  if (o.unsent.empty() && o.replies.empty() && o.lines.empty()) {
    o.writing = false;
    return false;
  }
  size = TakeLines(o.unsent, batch);
  size += TakeLines(o.replies, batch);
  size += TakeLines(o.lines, batch, push_limit);
  return true;
}

}  // namespace

void Channel::Flush() {
  std::vector<std::string>& batch = batch_;
  batch.clear();
  size_t size = 0;
  bool more = out_.With([&](Outbox& o) { return TakeBatch(o, batch, size); });
  while (more) {
    const ssize_t sent = SendNow(batch);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      batch.clear();
      Written(size, true);
      return;
    }
    const size_t n = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (n == size) {
      more = WrittenThenTake(size);
      continue;
    }
    // The socket is full: what it did not take goes back to the front of the queue, in order (the
    // line it began first of all, replies queued since ahead of the rest), and the writer task
    // waits until the socket takes more.
    size_t first = 0;
    size_t skip = n;
    for (; skip >= batch[first].size(); ++first) skip -= batch[first].size();
    batch[first].erase(0, skip);
    out_.With([&](Outbox& o) {
      for (size_t i = batch.size(); i-- > first + 1;) o.lines.push_front(std::move(batch[i]));
      o.unsent.push_front(std::move(batch[first]));
    });
    Written(n, false);
    common::runtime::Spawn(socket_.get_executor(), WriteLoop(shared_from_this()), "action channel writer");
    return;
  }
}

ssize_t Channel::SendNow(const std::vector<std::string>& lines) {
  constexpr size_t kMaxIov = common::net::sys::kMaxSendPieces;
  std::lock_guard lock(fd_mu_);
  if (fd_closed_) {
    errno = EBADF;
    return -1;
  }
  size_t total = 0;
  for (size_t i = 0; i < lines.size();) {
    std::array<std::span<const std::byte>, kMaxIov> iov{};
    size_t count = 0;
    size_t want = 0;
    for (; i < lines.size() && count < kMaxIov; ++i, ++count) {
      iov[count] = std::as_bytes(std::span(lines[i]));
      want += lines[i].size();
    }
    ssize_t n = 0;
    do {
      n = common::net::sys::SendPieces(static_cast<int>(socket_.native_handle()), std::span(iov.data(), count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : -1;
    total += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  return static_cast<ssize_t>(total);
}

void Channel::Written(size_t n, bool failed) {
  // The lines' bytes count until written, so the bound covers the lines in flight too.
  out_.Release([&](Outbox& o, size_t parked) -> size_t {
    o.bytes -= n;
    if (failed) {
      o.failed = true;
      o.unsent.clear();
      o.replies.clear();
      o.lines.clear();
      o.bytes = 0;
      o.writing = false;
    }
    return o.bytes <= limits_.max_queued || o.failed ? parked : 0;
  });
}

bool Channel::WrittenThenTake(size_t& size) {
  const size_t n = size;
  batch_.clear();
  bool more = false;
  out_.Release([&](Outbox& o, size_t parked) -> size_t {
    o.bytes -= n;
    const size_t granted = o.bytes <= limits_.max_queued || o.failed ? parked : 0;
    more = TakeBatch(o, batch_, size);
    return granted;
  });
  return more;
}

// Waits for the socket to take the rest of a flush, and then for whatever queued meanwhile: the
// lines that queue while a write is in flight leave together in the next one.
Task<void> Channel::WriteLoop(std::shared_ptr<Channel> self) {
  std::vector<std::string>& batch = self->batch_;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    batch.clear();
    size_t size = 0;
    if (!self->out_.With([&](Outbox& o) { return TakeBatch(o, batch, size, kPushBytesPerWrite); })) co_return;
    bufs.clear();
    for (const std::string& line : batch) bufs.push_back(asio::buffer(line));
    auto [ec, n] = co_await asio::async_write(self->socket_, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      batch.clear();
      self->Written(size, true);
      co_return;
    }
    self->Written(size, false);
  }
}

Task<void> Channel::Drain(Duration limit) {
  const Deadline deadline = Deadline::After(limit);
  while (!deadline.Passed()) {
    if (!out_.With([](Outbox& o) { return o.writing; })) co_return;
    co_await SleepFor(std::chrono::milliseconds(1));
  }
}

void Channel::Close() {
  std::lock_guard lock(fd_mu_);
  fd_closed_ = true;
  boost::system::error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace ferrox::hub
