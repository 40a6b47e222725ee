// The stream and poll modes of the tunnel client: a session opened with GET /session, the
// downlink pulled with long GETs, the uplink pushed in POST batches.
#include <atomic>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "common/convert/base64.hpp"
#include "common/net/errors.hpp"
#include "common/net/handshake.hpp"
#include "common/net/netip.hpp"
#include "common/net/wrapper_conn.hpp"
#include "common/runtime/runtime.hpp"
#include "common/url/url.hpp"
#include "component/http/h1.hpp"
#include "transport/sudoku/obfs/httpmask/masker.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel.hpp"
#include "transport/sudoku/obfs/httpmask/tunnel_split.hpp"

namespace ferrox::transport::sudoku::obfs::httpmask {

namespace http = component::http;
using common::convert::Base64Alphabet;
using common::net::ConnPtr;

using detail::SessionInfo;
using detail::StatusLineText;

namespace {

using Chunk = std::vector<std::byte>;
using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)>;

// Data bytes per upload, counted before base64 in poll mode.
constexpr size_t kBatchLimit = 512 * 1024;
// Limits the encoded text, which small writes fill long before the data limit: a one-byte write
// takes four characters and a newline, so about 209,000 of them reach 1 MiB. Full pieces hit the
// data limit first, at 32 lines of 21849 characters, about 700 KB.
constexpr size_t kPollTextLimit = 1 << 20;
// Data bytes per base64 line; a full piece gives 21848 characters.
constexpr size_t kPollPiece = 16384;
// Retries after the first try, so 13 tries in all. The waits of 10, 20, 40, 80 and 160 ms, then
// seven of 250 ms, add up to about two seconds besides the requests themselves.
constexpr int kMaxRetries = 12;


// Timeouts, throttling and server errors may pass. Other statuses end the connection, such as the
// 403 the server gives for a token it does not know.
bool RetryableStatus(unsigned code) { return code == 408 || code == 429 || code >= 500; }

// A POST with an empty body to end or half-close the session; failures do not matter.
Task<void> BestEffort(const SessionInfo& info, std::string_view flag) {
  // Built on the background context because the connection's own is already cancelled when the
  // close request is sent.
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), std::chrono::seconds(5));
  auto q = info.SessionQuery();
  q.Add(std::string(flag), "1");
  (void)co_await info.client->Do(ctx, info.Make("POST", "/api/v1/upload", std::move(q)));
  cancel();
}

// The stream and poll connections: writes queue chunks that a push task sends in batches, a pull
// task queues what long GETs bring for the reader.
class SplitConn final : public common::net::Conn {
 public:
  // Members are initialized in the order of their declaration, so info_ must stay declared before
  // poll_, and poll_ before rx_. The mode is read from info_ because the parameter has been moved
  // from. The queue sizes count chunks, not bytes.
  SplitConn(Executor ex, SessionInfo info)
      : ex_(std::move(ex)),
        info_(std::move(info)),
        poll_(info_.mode == "poll"),
        rx_(ex_, poll_ ? 128 : 256),
        tx_(ex_, 256) {
    std::tie(ctx_, cancel_) = context::WithCancel(context::Context::Background());
  }

  // Kept apart from the constructor because shared_from_this needs an owning shared_ptr. Each task
  // holds a reference, so the object lives until all three have ended.
  void Start() {
    auto self = std::static_pointer_cast<SplitConn>(shared_from_this());
    common::runtime::Spawn(ex_, PullLoop(self), "sudoku tunnel pull");
    common::runtime::Spawn(ex_, PushLoop(self), "sudoku tunnel push");
    common::runtime::Spawn(ex_, Ticker(self), "sudoku tunnel ticker");
  }

  Task<IoResult> Read(std::span<std::byte> buf) override {
    // What the last call left of a chunk is served before a new one is awaited: a chunk of 1000
    // bytes read with a buffer of 400 comes out as 400, 400 and 200. This state has no lock, so
    // there must be one reader at a time.
    if (read_off_ == read_buf_.size()) {
      auto [ec, chunk] = co_await rx_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{0, ClosedErr()};
      read_buf_ = std::move(chunk);
      read_off_ = 0;
    }
    const size_t n = std::min(buf.size(), read_buf_.size() - read_off_);
    std::memcpy(buf.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    co_return IoResult{n, {}};
  }
  using Conn::Write;
  Task<IoResult> Write(std::span<const std::byte> data) override {
    if (data.empty()) co_return IoResult{};
    // Checked before closed_, so a writer that has closed its side keeps getting the closed pipe
    // error whatever ends the connection later.
    if (write_closed_.load()) co_return IoResult{0, common::net::ErrClosedPipe()};
    if (closed_.load()) co_return IoResult{0, ClosedErr()};
    // The data is copied into the queue, and a full queue makes the writer wait. Success means
    // queued, not sent; if the upload fails later, the reason comes back from a following call.
    auto [ec] = co_await tx_.async_send(boost::system::error_code{}, Chunk(data.begin(), data.end()),
                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return IoResult{0, write_closed_.load() ? common::net::ErrClosedPipe() : ClosedErr()};
    co_return IoResult{data.size(), {}};
  }
  Error CloseWrite() override {
    // An empty chunk is only a wake-up, and the flag is set before it is sent so that the push
    // task finds it. If the queue is full the wake-up is dropped, and one from Ticker takes its
    // place.
    if (!write_closed_.exchange(true)) tx_.try_send(boost::system::error_code{}, Chunk{});
    return {};
  }
  Error Close() override {
    CloseWithError(common::net::ErrClosedPipe());
    return {};
  }
  common::net::Addr LocalAddr() const override { return common::net::Addr("tcp", "", 0); }
  common::net::Addr RemoteAddr() const override { return common::net::Addr("tcp", "", 0); }
  // Reads and writes wait for data, queue room or close.
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
  Executor GetExecutor() const override { return ex_; }

  void CloseWithError(Error reason) {
    {
      // The first reason stays, and it is stored before closed_ becomes true; later calls leave it
      // alone.
      std::lock_guard lock(mu_);
      if (!closed_.load()) {
        close_err_ = reason ? reason : common::net::ErrClosedPipe();
        closed_.store(true);
      }
    }
    // Every pull and push request derives its context from ctx_, so this ends those in progress.
    // Closing the two queues then wakes a waiting reader, writer or push task.
    cancel_();
    rx_.close();
    tx_.close();
    // SendClose works on its own copy of the session data and does not need this object to stay
    // alive.
    common::runtime::Spawn(ex_, SendClose(info_), "sudoku tunnel close");
  }

 private:
  static Task<void> SendClose(SessionInfo info) { co_await BestEffort(info, "close"); }

  Error ClosedErr() {
    std::lock_guard lock(mu_);
    return close_err_ ? close_err_ : common::net::ErrClosedPipe();
  }

  // Waits before a retry; false when the connection closed meanwhile.
  Task<bool> Backoff(int& attempt, Duration& backoff) {
    // Idle connections are dropped ahead of the wait, so the retry does not pick up one left over
    // from before the failure.
    info_.client->CloseIdleConnections();
    co_await SleepFor(backoff);
    // Close may have come during the sleep, and then no further request should start.
    if (closed_.load()) co_return false;
    ++attempt;
    backoff = std::min<Duration>(backoff * 2, std::chrono::milliseconds(250));
    co_return true;
  }

  // Hands pull bodies to the reader: raw bytes, or base64 lines decoded.
  class Sink final : public common::net::Conn {
   public:
    // Holds a plain reference: a Sink lives inside Pull, whose task keeps the connection alive.
    explicit Sink(SplitConn& c) : c_(c) {}
    Task<IoResult> Read(std::span<std::byte>) override { co_return IoResult{0, Error::EOF_()}; }
    using Conn::Write;
    Task<IoResult> Write(std::span<const std::byte> data) override {
      // A blank poll line counts as received too, although nothing is delivered for it.
      got = got || !data.empty();
      if (!c_.poll_) {
        // Waits while the reader's queue is full, which also stops the reading of the response, so
        // a slow reader slows the server and does not fill memory.
        if (Error e = co_await Deliver(Chunk(data.begin(), data.end()))) co_return IoResult{0, e};
        co_return IoResult{data.size(), {}};
      }
      // Writes come in cuts unrelated to the lines, so an unfinished line stays in line_ for the
      // next call: "QUJ" followed by "D\n" delivers "ABC" once, on the second write.
      for (std::byte b : data) {
        if (b != std::byte{'\n'}) {
          line_.push_back(static_cast<char>(b));
          if (line_.size() >= 65536) co_return IoResult{0, Error::New("poll pull scan failed: line too long")};
          continue;
        }
        std::string_view l = TrimSpace(line_);
        if (!l.empty()) {
          auto piece = common::convert::Base64Decode(l, Base64Alphabet::kStd);
          if (!piece) {
            // Kept apart from the returned error so that Pull can tell undecodable data, which
            // closes the connection, from a failed transfer.
            bad = Error::Wrap("poll pull decode failed", piece.error());
            co_return IoResult{0, bad};
          }
          if (Error e = co_await Deliver(Chunk(reinterpret_cast<const std::byte*>(piece->data()),
                                               reinterpret_cast<const std::byte*>(piece->data()) + piece->size()))) {
            co_return IoResult{0, e};
          }
        }
        line_.clear();
      }
      co_return IoResult{data.size(), {}};
    }
    Error Close() override { return {}; }
    common::net::Addr LocalAddr() const override { return {}; }
    common::net::Addr RemoteAddr() const override { return {}; }
    Error SetReadDeadline(Deadline) override { return {}; }
    Error SetWriteDeadline(Deadline) override { return {}; }
    Executor GetExecutor() const override { return c_.ex_; }

    bool got = false;
    Error bad;

   private:
    Task<Error> Deliver(Chunk chunk) {
      auto [ec] = co_await c_.rx_.async_send(boost::system::error_code{}, std::move(chunk),
                                             asio::as_tuple(asio::use_awaitable));
      co_return ec ? c_.ClosedErr() : Error{};
    }
    SplitConn& c_;
    std::string line_;
  };

  // The parameter sits in the coroutine's frame and keeps the object alive while Pull runs on it.
  // Pull sends one GET after another, so the downlink's chunks reach rx_ in order.
  static Task<void> PullLoop(std::shared_ptr<SplitConn> self) { co_await self->Pull(); }
  Task<void> Pull() {
    const std::string_view kind = poll_ ? "poll" : "stream";
    int attempt = 0;
    Duration backoff = std::chrono::milliseconds(10);
    bool fresh = false;
    while (!closed_.load()) {
      // Derived from ctx_, so closing the connection also ends a GET that is waiting for data.
      auto [ctx, cancel] = context::WithTimeout(ctx_, poll_ ? std::chrono::seconds(30) : std::chrono::seconds(120));
      // Releases the context however the round ends, by `continue` or by `co_return`.
      struct Cancel {
        context::CancelFunc f;
        ~Cancel() { f(); }
      } cancel_guard{cancel};
      // Built anew each round because the auth token in it is signed with the current time.
      const std::string url = info_.URL("/stream", "GET", info_.SessionQuery());
      // exchange clears the flag, so a demand for a new connection holds for one attempt only.
      auto lease = co_await info_.client->Acquire(ctx, url, std::exchange(fresh, false));
      Error failed;
      if (!lease) failed = lease.error();
      std::optional<http::StreamParser<false>> parser;
      http::InputBuffer in;
      std::unique_ptr<common::net::HandshakeGuard> guard;
      if (!failed) {
        // Ties the connection to the context. On each path below the guard is finished before the
        // connection is released, so a context that ends later has no hold on a connection that
        // has left this request.
        guard = common::net::SetupContextForConn(ctx, lease->conn);
        http::Fields fields;
        info_.Headers(fields, "GET", "/stream");
        fields.Set("Connection", "keep-alive");
        const std::string head = http::HeadText(http::RequestLine("GET", lease->path, http::kHttp11), fields);
        IoResult w = co_await lease->conn->Write(std::string_view(head));
        failed = w.err;
        if (!failed) {
          parser.emplace();
          // Beast limits a response body to 8 MB by default, which a long pull can pass.
          parser->body_limit(boost::none);
          http::ReadStatus st = co_await http::ReadHead(*lease->conn, in, *parser);
          if (!st.ok()) failed = st.io ? st.io : Error::New(st.parse.message());
        }
        if (failed) {
          co_await guard->Finish(nullptr);
          // A pooled connection the server closed while it idled: try once more on a new one.
          fresh = lease->reused && in.Size() == 0;
          info_.client->Release(std::move(*lease), false);
        }
      }
      if (failed) {
        if (closed_.load()) co_return;
        // This extra try counts against neither the retries nor the backoff. If the new connection
        // fails too, it was not a reused one and the counted path below takes over.
        if (fresh) continue;
        // The count is tested first, so the last failure closes at once without another wait.
        if (attempt < kMaxRetries && co_await Backoff(attempt, backoff)) continue;
        CloseWithError(Error::Wrap(fmt::format("{} pull request failed", kind), failed));
        co_return;
      }
      const unsigned status = parser->get().result_int();
      if (status == 200) {
        Sink sink(*this);
        http::BodyCopy bc = co_await http::CopyBody(&sink, http::BodyFraming::kLength, *lease->conn, in, *parser);
        co_await guard->Finish(nullptr);
        // A connection may be used again only if its body was read to the end and the server
        // allows it; otherwise leftover bytes would be taken for the next response.
        info_.client->Release(std::move(*lease), bc.ok() && parser->keep_alive());
        // Checked before the sink's result: a close makes deliveries fail, and that is not a fault
        // of the pull.
        if (closed_.load()) co_return;
        if (sink.bad) {
          CloseWithError(sink.bad);
          co_return;
        }
        // A response cut by anything but its end (the request's time limit included) lost bytes
        // the server had already taken from the session: the stream cannot go on.
        if (!bc.ok() && ctx->IsDone()) {
          Error cause = bc.write ? bc.write : bc.read.io ? bc.read.io : Error::New("request time limit passed");
          CloseWithError(Error::Wrap(fmt::format("{} pull read failed", kind), cause));
          co_return;
        }
        // A pull that got through restores the full number of retries.
        attempt = 0;
        backoff = std::chrono::milliseconds(10);
        // An empty stream response would otherwise be followed at once by the next request, and
        // the loop would spin against a server that has nothing to send.
        if (!sink.got && !poll_) co_await SleepFor(std::chrono::milliseconds(25));
        continue;
      }
      co_await guard->Finish(nullptr);
      // The body has not been read, so the connection cannot carry another request.
      info_.client->Release(std::move(*lease), false);
      if (RetryableStatus(status)) {
        info_.client->CloseIdleConnections();
        co_await SleepFor(std::chrono::milliseconds(10));
        attempt = 1;
        backoff = std::chrono::milliseconds(20);
        continue;
      }
      CloseWithError(Error::Format("{} pull bad status: {}", kind, StatusLineText(status)));
      co_return;
    }
  }

  // Wakes the push task once per batching period.
  static Task<void> Ticker(std::shared_ptr<SplitConn> self) {
    // The longest that a small write waits for company before it is sent, unless an upload is
    // already under way.
    const auto period = self->poll_ ? std::chrono::milliseconds(50) : std::chrono::milliseconds(25);
    while (!self->closed_.load()) {
      co_await SleepFor(period);
      // Does not wait: if the queue is full, the push task has enough to wake it.
      self->tx_.try_send(boost::system::error_code{}, Chunk{});
      // Both flags are needed. After a half-close the push task may still depend on these wake-ups
      // until it has seen the closed flag and finished.
      if (self->write_closed_.load() && self->push_done_.load()) co_return;
    }
  }

  // Sends the batch, retrying as the retry rule says; the batch is emptied once accepted.
  Task<Error> Flush() {
    // Only a 200 empties the batch; after a failure it stays whole, and the next try sends the
    // same bytes. With nothing gathered the loop is skipped and no request is made.
    int attempt = 0;
    Duration backoff = std::chrono::milliseconds(10);
    while (!batch_.empty()) {
      auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(20));
      // Made inside the loop so that each try carries a token signed for its own time; the batch
      // is copied in because a retry needs it again.
      http::Request req = info_.Make("POST", "/api/v1/upload", info_.SessionQuery(), batch_);
      req.headers.Set("Content-Type", poll_ ? "text/plain" : "application/octet-stream");
      auto resp = co_await info_.client->Do(ctx, std::move(req));
      cancel();
      Error err;
      bool retry = false;
      if (!resp) {
        err = resp.error();
        // An error caused by closing the connection is not worth another try.
        retry = !closed_.load();
      } else if (resp->status != 200) {
        err = Error::New("bad status: " + StatusLineText(resp->status));
        retry = RetryableStatus(resp->status);
      } else {
        batch_.clear();
        batch_data_ = 0;
        co_return Error{};
      }
      if (!retry || attempt >= kMaxRetries) co_return err;
      if (!co_await Backoff(attempt, backoff)) co_return ClosedErr();
    }
    co_return Error{};
  }

  // Adds one chunk to the batch, flushing first where the limits say so.
  Task<Error> Append(const Chunk& chunk) {
    if (!poll_) {
      // A chunk is never split between two uploads here: with 500000 bytes gathered, a chunk of
      // 30000 would pass 524288, so the 500000 go out first and the chunk starts the next batch.
      if (batch_.size() + chunk.size() > kBatchLimit) {
        if (Error e = co_await Flush()) co_return e;
      }
      batch_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      co_return Error{};
    }
    // Each piece is encoded as a line of its own, with its own padding, because the server decodes
    // line by line. A chunk of 40000 bytes gives lines for 16384, 16384 and 7232.
    for (size_t off = 0; off < chunk.size(); off += kPollPiece) {
      const size_t n = std::min(kPollPiece, chunk.size() - off);
      const std::string line = common::convert::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(chunk.data()) + off, n), Base64Alphabet::kStd);
      // Either limit sends the batch before the line is added; the extra one is the newline.
      if (batch_data_ + n > kBatchLimit || batch_.size() + line.size() + 1 > kPollTextLimit) {
        if (Error e = co_await Flush()) co_return e;
      }
      batch_ += line;
      batch_ += '\n';
      batch_data_ += n;
    }
    co_return Error{};
  }

  // This single task sends the upload batches, each after the previous one has been answered, and
  // that keeps the uplink in order.
  static Task<void> PushLoop(std::shared_ptr<SplitConn> self) { co_await self->Push(); }
  Task<void> Push() {
    const std::string fail = fmt::format("{} push flush failed", poll_ ? "poll" : "stream");
    for (;;) {
      // A wake-up brings one of three things: data to gather, an empty chunk after CloseWrite that
      // starts the final drain, or an empty chunk from Ticker that sends what has gathered.
      auto [ec, chunk] = co_await tx_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_await Flush();
        co_return;
      }
      Error err;
      if (!chunk.empty()) {
        err = co_await Append(chunk);
        // A full batch goes at once and does not wait for the next tick.
        if (!err && (poll_ ? batch_data_ : batch_.size()) >= kBatchLimit) err = co_await Flush();
      } else if (write_closed_.load()) {
        // Deliver what is still queued, then tell the server the uplink is done.
        bool more = true;
        while (!err && more) {
          Chunk next;
          // Takes only what is queued already and never waits; wake-ups among it are empty and are
          // skipped.
          more = tx_.try_receive([&](boost::system::error_code, Chunk c) { next = std::move(c); });
          if (more && !next.empty()) err = co_await Append(next);
        }
        if (!err) {
          co_await Flush();
          // Sent after the last batch, so the server does not learn of the end ahead of the data.
          co_await BestEffort(info_, "fin");
          // Lets Ticker stop. The pull task goes on, so the downlink stays open after a
          // half-close.
          push_done_.store(true);
          co_return;
        }
      } else {
        err = co_await Flush();
      }
      if (err) {
        // Makes the push failure the reason that reads and writes report from now on.
        CloseWithError(Error::Wrap(fail, err));
        co_return;
      }
    }
  }

  Executor ex_;
  // Never changed after construction, so the tasks read it without a lock.
  const SessionInfo info_;
  const bool poll_;
  Chan rx_;
  Chan tx_;
  context::ContextPtr ctx_;
  context::CancelFunc cancel_;
  // Guards close_err_, together with the step that sets closed_.
  std::mutex mu_;
  Error close_err_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> push_done_{false};
  Chunk read_buf_;
  size_t read_off_ = 0;
  // Text or bytes for the next upload. Only the push task touches it and batch_data_, so neither
  // has a lock.
  std::string batch_;
  // Data bytes behind the base64 text in batch_; it stays zero in stream mode, where the size of
  // batch_ itself is the count.
  size_t batch_data_ = 0;
};

// What the caller holds: dropping the last reference closes the connection, whose tasks keep the
// inner object alive until they end.
class SplitHandle final : public common::net::WrapperConn {
 public:
  explicit SplitHandle(std::shared_ptr<SplitConn> c) : WrapperConn(c) {}
  // The tasks' own references would keep SplitConn running after the caller has gone, so its own
  // destructor could not be what ends it; this separate handle does.
  ~SplitHandle() override { inner_->Close(); }
  common::net::ConnPtr NetConn() const override { return inner_; }
};

}  // namespace

namespace detail {

std::string StatusLineText(unsigned code) { return fmt::format("{} {}", code, http::StatusText(code)); }

// Start comes after make_shared, which gives the object the owner that its tasks take their
// references from. The caller gets only the handle.
ConnPtr StartSplitConn(Executor ex, SessionInfo info) {
  auto conn = std::make_shared<SplitConn>(std::move(ex), std::move(info));
  conn->Start();
  return std::make_shared<SplitHandle>(std::move(conn));
}

}  // namespace detail

}  // namespace ferrox::transport::sudoku::obfs::httpmask
