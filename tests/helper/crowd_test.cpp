// The helper under the crowds a local user can send at it: starts naming files that cannot be the
// engine, connections that never finish a request, bodies held open on many HTTP/2 streams. The
// front end must still be answered, and the helper must not hold on to work or memory for them.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "helper_fixture.hpp"

namespace ferrox::helper::testing {
namespace {

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RecvAll(int fd, char* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Everything the helper sends until it closes or the socket's receive limit passes.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  return all;
}

// A sparse executable file of `size` bytes: it costs no disk, and reads as zeros.
std::string SparseExecutable(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return path;
}

// Sends a start naming `path` on a connection of its own, to be closed after the reply; returns
// the connection, or -1.
int SendStart(const std::string& path, std::chrono::seconds io_limit = 10s, const std::string& arg = "1") {
  int fd = ConnectToHelper(io_limit);
  std::string body = StartBody(path, arg);
  std::string request = "POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Connection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  if (fd >= 0 && !SendAll(fd, request)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// HTTP/2 by hand, just the frames these clients need.
namespace h2 {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
enum Type : uint8_t {
  kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7, kWindowUpdate = 8
};
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kEndHeaders = 0x4;
constexpr uint16_t kMaxConcurrentStreams = 3;
constexpr uint32_t kInitialWindow = 65535;

std::string Frame(Type type, uint8_t flags, uint32_t stream, std::string_view payload) {
  auto size = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(size >> 16), static_cast<char>(size >> 8), static_cast<char>(size),
                       static_cast<char>(type),       static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(stream >> shift));
  return frame + std::string(payload);
}

struct Received {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

uint32_t BigEndian(std::string_view bytes) {
  uint32_t v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

std::optional<Received> Read(int fd) {
  char head[9];
  if (!RecvAll(fd, head, sizeof head)) return std::nullopt;
  Received frame{static_cast<uint8_t>(head[3]), static_cast<uint8_t>(head[4]),
                 BigEndian(std::string_view(head + 5, 4)) & 0x7FFFFFFF, {}};
  frame.payload.resize(BigEndian(std::string_view(head, 3)));
  if (!RecvAll(fd, frame.payload.data(), frame.payload.size())) return std::nullopt;
  return frame;
}

// Opens HTTP/2 on `fd` and waits for the server's settings, which it acknowledges. Returns the
// server's limit on concurrent streams (100 when it sets none), or nothing when the connection
// was closed instead.
std::optional<uint32_t> Open(int fd) {
  if (!SendAll(fd, std::string(kPreface) + Frame(kSettings, 0, 0, ""))) return std::nullopt;
  for (;;) {
    auto frame = Read(fd);
    if (!frame) return std::nullopt;
    if (frame->type != kSettings || (frame->flags & kAck) != 0) continue;
    uint32_t streams = 100;
    for (size_t at = 0; at + 6 <= frame->payload.size(); at += 6) {
      if (BigEndian(frame->payload.substr(at, 2)) == kMaxConcurrentStreams) {
        streams = BigEndian(frame->payload.substr(at + 2, 4));
      }
    }
    if (!SendAll(fd, Frame(kSettings, kAck, 0, ""))) return std::nullopt;
    return streams;
  }
}

// The head of POST /start: HPACK literals on static-table names, without Huffman coding.
std::string StartHead() {
  auto literal = [](std::string_view name_index, std::string_view value) {
    return std::string(name_index) + static_cast<char>(value.size()) + std::string(value);
  };
  return "\x83\x86" + literal("\x04", "/start") + literal("\x01", "localhost") +
         literal("\x0F\x10", "application/json");
}

// Opens `streams` requests on an opened connection and sends `body` on each without ending it,
// within the connection's flow-control window. False once the server stops taking them.
bool HoldBodies(int fd, uint32_t streams, std::string_view body) {
  constexpr size_t kMaxFrame = 16384;
  uint64_t window = kInitialWindow;
  for (uint32_t i = 0; i < streams; ++i) {
    uint32_t id = 2 * i + 1;
    if (!SendAll(fd, Frame(kHeaders, kEndHeaders, id, StartHead()))) return false;
    for (size_t at = 0; at < body.size(); at += kMaxFrame) {
      std::string_view piece = body.substr(at, kMaxFrame);
      while (window < piece.size()) {
        auto frame = Read(fd);
        if (!frame || frame->type == kGoaway) return false;
        if (frame->type == kWindowUpdate && frame->stream == 0) window += BigEndian(frame->payload) & 0x7FFFFFFF;
      }
      if (!SendAll(fd, Frame(kData, 0, id, piece))) return false;
      window -= piece.size();
    }
  }
  return true;
}

// Sends starts naming `path` with `body` padding each request to its size, each request whole and
// then reset (the attack on servers that go on working for reset streams), until `count` were
// sent or the server stops taking them. Returns how many were reset and whether a GOAWAY came.
struct Flood {
  int resets = 0;
  bool goaway = false;
};
Flood ResetStarts(int fd, int count, const std::string& path, size_t body_size) {
  constexpr size_t kMaxFrame = 16384;
  std::string json = StartBody(path, "1");
  std::string body = json + std::string(body_size > json.size() ? body_size - json.size() : 0, ' ');
  Flood flood;
  uint64_t window = kInitialWindow;
  auto take_frame = [&] {
    auto frame = Read(fd);
    if (!frame) return false;
    if (frame->type == kGoaway) flood.goaway = true;
    if (frame->type == kWindowUpdate && frame->stream == 0) window += BigEndian(frame->payload) & 0x7FFFFFFF;
    return !flood.goaway;
  };
  for (int i = 0; i < count; ++i) {
    uint32_t id = 2 * static_cast<uint32_t>(i) + 1;
    if (!SendAll(fd, Frame(kHeaders, kEndHeaders, id, StartHead()))) return flood;
    for (size_t at = 0; at < body.size(); at += kMaxFrame) {
      std::string_view piece = std::string_view(body).substr(at, kMaxFrame);
      while (window < piece.size()) {
        if (!take_frame()) return flood;
      }
      uint8_t flags = at + kMaxFrame >= body.size() ? kEndStream : 0;
      if (!SendAll(fd, Frame(kData, flags, id, piece))) return flood;
      window -= piece.size();
    }
    if (!SendAll(fd, Frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4)))) return flood;  // CANCEL
    ++flood.resets;
  }
  return flood;
}

}  // namespace h2

// Connections that each begin a request and never finish it, kept sending by a thread of their own
// until the object goes: HTTP/2 connections that send a PING every two seconds, or HTTP/1.1 starts
// whose body comes one byte a second.
class Crowd {
 public:
  enum class Kind { kHttp2Pings, kBodyByteASecond };

  // Opens the connections one after another, each once the helper has taken the one before: it
  // sent its settings, or its 100 Continue. Connections the helper closes stay in the crowd.
  Crowd(Kind kind, int size) : kind_(kind) {
    for (int i = 0; i < size; ++i) {
      int fd = ConnectToHelper(5s);
      if (fd < 0) continue;
      fds_.push_back(fd);
      if (kind_ == Kind::kHttp2Pings) {
        h2::Open(fd);
      } else {
        SendAll(fd, "POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                    "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
        std::string interim(25, '\0');
        RecvAll(fd, interim.data(), interim.size());  // "HTTP/1.1 100 Continue\r\n\r\n"
      }
    }
    keeper_ = std::thread([this] { Keep(); });
  }

  ~Crowd() {
    stop_ = true;
    keeper_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void Keep() {
    for (int second = 0; !stop_; ++second) {
      for (int fd : fds_) {
        if (kind_ == Kind::kBodyByteASecond) {
          ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (second % 2 == 0) {
          std::string ping = h2::Frame(h2::kPing, 0, 0, "12345678");
          ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      for (int tick = 0; tick < 10 && !stop_; ++tick) std::this_thread::sleep_for(100ms);
    }
  }

  const Kind kind_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread keeper_;
};

TEST_F(HelperTest, StartsOfAHugeProgramAreRefusedAndTheOtherRoutesStillAnswer) {
  StartHelper();
  std::string huge = SparseExecutable(dir_, "huge", off_t{1} << 40);
  // At least as many as the helper has threads serving connections.
  unsigned count = std::max(8U, std::thread::hardware_concurrency());
  std::vector<int> starts;
  for (unsigned i = 0; i < count; ++i) starts.push_back(SendStart(huge));

  HttpReply ping = Get("/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, digest_);
  EXPECT_EQ(Post("/stop", std::nullopt, /*http2=*/true).status, 200);
  for (int fd : starts) {
    ASSERT_GE(fd, 0);
    std::string reply = ReadToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_TRUE(reply.ends_with(Mismatch(""))) << reply;
  }
}

TEST_F(HelperTest, StartsWhoseClientLeftStopReadingTheProgram) {
  StartHelper();
  // The engine's size, so it is hashed in full for a client that waits.
  const off_t kSize = static_cast<off_t>(std::filesystem::file_size(FERROX_STUB_ENGINE_PATH));
  std::string big = SparseExecutable(dir_, "big", kSize);
  const long long before = ProcNumber(helper_->pid(), "io", "rchar");
  for (int i = 0; i < 8; ++i) {
    int fd = SendStart(big);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // A start whose client waits is read to its end, after those that were left.
  int waiting = SendStart(big, 60s);
  ASSERT_GE(waiting, 0);
  std::string reply = ReadToEnd(waiting);
  ::close(waiting);
  EXPECT_NE(reply.find(kMismatchHead), std::string::npos) << reply;
  EXPECT_LT(ProcNumber(helper_->pid(), "io", "rchar") - before, 2 * static_cast<long long>(kSize))
      << "the helper went on reading the program for clients that had left";
}

// A client measured against a crowd: its connection, closed by the helper after the reply, and the
// crowd's progress when the reply had come whole.
struct Measured {
  int fd;
  std::string reply;
  std::optional<int> crowd_most;  // set once the reply is whole
};

// A crowd of connections that each keep four starts in flight: each answer is followed by another
// start. One thread reads the crowd and the clients measured against it, so that a client's reply
// is seen in order with the crowd's.
class StartCrowd {
 public:
  StartCrowd(const std::string& start, int size) : start_(start) {
    for (int i = 0; i < size; ++i) {
      int fd = ConnectToHelper(5s);
      if (fd >= 0 && SendAll(fd, start + start + start + start)) conns_.push_back({fd, {}, 0});
    }
  }
  ~StartCrowd() {
    for (Conn& c : conns_) ::close(c.fd);
  }

  // Serves the crowd until every client's reply is whole, or until nothing came for 10 s or the
  // crowd had 20,000 answers. The clients are read before the crowd in each round.
  void ServeUntilAnswered(std::vector<Measured>& clients) {
    auto waiting = [&] {
      return std::any_of(clients.begin(), clients.end(), [](const Measured& m) { return !m.crowd_most; });
    };
    while (waiting() && answered_ < 20000) {
      std::vector<pollfd> polled;
      for (const Measured& m : clients) polled.push_back({m.fd, POLLIN, 0});
      for (const Conn& c : conns_) polled.push_back({c.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 10000) <= 0) return;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (polled[i].revents != 0 && !clients[i].crowd_most) ReadClient(clients[i]);
      }
      for (size_t i = 0; i < conns_.size(); ++i) {
        if (polled[clients.size() + i].revents != 0) ReadCrowd(conns_[i]);
      }
    }
  }

 private:
  struct Conn {
    int fd;
    std::string pending;
    int answered;
  };

  void ReadClient(Measured& m) const {
    char buf[4096];
    ssize_t n = ::recv(m.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) m.reply.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN)) m.crowd_most = most_;
  }

  void ReadCrowd(Conn& c) {
    // Each answer ends with the accepted digest, quoted in the mismatch text.
    static const std::string kAnswerEnd = Sha256Of(FERROX_STUB_ENGINE_PATH) + ".";
    char buf[4096];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return;
    c.pending.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = c.pending.find(kAnswerEnd)) != std::string::npos;) {
      c.pending.erase(0, end + kAnswerEnd.size());
      ++answered_;
      most_ = std::max(most_, ++c.answered);
      SendAll(c.fd, start_);
    }
  }

  const std::string start_;
  std::vector<Conn> conns_;
  int answered_ = 0;
  int most_ = 0;  // the most starts answered on one crowd connection
};

// Files that are not the engine's size are answered without being read, so starts of them cannot
// hold up the engine's: 64 connections keep four starts of a 511 MiB file each in flight. Clients
// that connect right after them are let in and answered while each crowd connection has had only a
// few rounds of its starts answered. (When every queued connection was taken in only after a turn
// through the busy threads, and ran its first request before the next one was taken, a newcomer
// was answered after some 60 starts on a crowd connection.)
TEST_F(HelperTest, TheEngineStartsWhileConnectionsStartHugeFiles) {
  StartHelper();
  std::string huge = SparseExecutable(dir_, "huge", off_t{511} << 20);
  std::string body = StartBody(huge, "1");
  StartCrowd crowd("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                   64);
  int ping = ConnectToHelper();
  ASSERT_GE(ping, 0);
  SendAll(ping, "GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string record = dir_ / "record";
  int start = SendStart(FERROX_STUB_ENGINE_PATH, 10s, record);
  ASSERT_GE(start, 0);
  std::vector<Measured> clients = {{ping, {}, {}}, {start, {}, {}}};
  crowd.ServeUntilAnswered(clients);
  ::close(ping);
  ::close(start);
  ASSERT_TRUE(clients[0].crowd_most && clients[1].crowd_most) << "no answer while the crowd was served";
  EXPECT_TRUE(clients[0].reply.starts_with("HTTP/1.1 200 ") && clients[0].reply.ends_with(digest_))
      << clients[0].reply;
  // The ping needs a round or two of the crowd's; the start a few more, for its check and launch.
  EXPECT_LE(*clients[0].crowd_most, 16) << "starts answered on a crowd connection before the ping";
  EXPECT_TRUE(clients[1].reply.starts_with("HTTP/1.1 200 ") && clients[1].reply.ends_with("\r\n\r\n"))
      << clients[1].reply;
  EXPECT_LE(*clients[1].crowd_most, 32) << "starts answered on a crowd connection before the engine's";
  auto stub = WaitForRecord(record);
  ASSERT_TRUE(stub.has_value());
  engines_.push_back(std::make_unique<ProcessWatch>(stub->pid));
  EXPECT_EQ(stub->mark, 'A');
}

// A local user may rewrite a copy of the engine in place while the helper checks it, switching
// between the accepted bytes and its own: whatever starts runs the accepted bytes.
TEST_F(HelperTest, ARewriteRaceNeverRunsOtherBytes) {
  StartHelper();
  std::string program = dir_ / "engine";
  const std::string accepted = MarkedStub('A');
  const std::string other = MarkedStub('B');
  WriteFile(program, accepted);
  ::chmod(program.c_str(), 0755);
  const size_t mark_at = static_cast<size_t>(
      std::mismatch(accepted.begin(), accepted.end(), other.begin()).first - accepted.begin());
  std::atomic<bool> stop{false};
  std::thread rewriter([&] {
    // Open, write, close: a file held open for writing cannot be executed at all.
    for (int i = 0; !stop; ++i) {
      int fd = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const char mark = i % 2 == 0 ? other[mark_at] : accepted[mark_at];
      [[maybe_unused]] ssize_t n = ::pwrite(fd, &mark, 1, static_cast<off_t>(mark_at));
      ::close(fd);
    }
  });
  int started = 0;
  for (int i = 0; i < 30; ++i) {
    std::string record = dir_ / ("record" + std::to_string(i));
    HttpReply reply = Post("/start", StartBody(program, record));
    if (reply.body != "") continue;  // checked while the other bytes were in place
    auto stub = WaitForRecord(record);
    ASSERT_TRUE(stub.has_value());
    engines_.push_back(std::make_unique<ProcessWatch>(stub->pid));
    EXPECT_EQ(stub->mark, 'A') << "start " << i << " ran the rewritten bytes";
    ++started;
  }
  stop = true;
  rewriter.join();
  EXPECT_GT(started, 0) << "no start passed the check";
}

// HTTP/2 streams reset after their request was sent whole: the connection gets a GOAWAY after a few,
// the checks of reset starts are dropped, and the helper holds no memory for them afterwards.
TEST_F(HelperTest, RapidResetsEndTheConnectionAndLeaveNothingBehind) {
  StartHelper({"SAFE_PATHS=/helper/own", MeasurableMemory()});
  std::string other = dir_ / "other";  // the engine's size: each start that runs is a full check
  WriteFile(other, MarkedStub('B'));
  ::chmod(other.c_str(), 0755);
  const long long before = ProcNumber(helper_->pid(), "status", "VmRSS");
  constexpr int kResetsPerClient = 1000;
  std::vector<std::thread> clients;
  std::atomic<int> connections{0};
  std::atomic<bool> goaway{false};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int resets = 0; resets < kResetsPerClient;) {
        int fd = ConnectToHelper(10s);
        if (fd < 0) return;
        connections++;
        h2::Flood flood;
        if (h2::Open(fd)) flood = h2::ResetStarts(fd, kResetsPerClient - resets, other, 60 * 1024);
        // Whatever the helper still sends, up to its GOAWAY or its close.
        while (!flood.goaway) {
          auto frame = h2::Read(fd);
          if (!frame) break;
          flood.goaway = frame->type == h2::kGoaway;
        }
        if (flood.goaway) goaway = true;
        ::close(fd);
        resets += std::max(flood.resets, 1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_TRUE(goaway) << "no connection was told to go away";
  EXPECT_GT(connections.load(), 4) << "1000 resets on one connection were taken";
  EXPECT_EQ(Get("/ping").body, digest_);
  const long long held = ProcNumber(helper_->pid(), "status", "VmRSS") - before;
  // When reset starts kept their checks, the bodies of 4,000 queued checks took 450 MiB under the
  // sanitizer; now 60-90 MiB, mostly the sanitizer allocator's caches of the threads.
  EXPECT_LT(held, 160 * 1024) << "KiB held after the flood";
  // The helper still starts the engine.
  StubRecord stub = StartStub(dir_ / "record", std::nullopt, /*http2=*/true);
  EXPECT_EQ(stub.mark, 'A');
}

TEST_F(HelperTest, ConnectionsThatNeverFinishARequestDoNotKeepTheFrontEndOut) {
  StartHelper();
  for (Crowd::Kind kind : {Crowd::Kind::kHttp2Pings, Crowd::Kind::kBodyByteASecond}) {
    SCOPED_TRACE(kind == Crowd::Kind::kHttp2Pings ? "HTTP/2 PINGs" : "a body byte a second");
    Crowd crowd(kind, 70);
    for (bool http2 : {false, true}) {
      HttpReply ping = Get("/ping", http2);
      EXPECT_EQ(ping.status, 200);
      EXPECT_EQ(ping.body, digest_);
    }
  }
}

TEST_F(HelperTest, BodiesHeldOpenOnManyStreamsStayBounded) {
  StartHelper({"SAFE_PATHS=/helper/own", MeasurableMemory()});
  const long long before = ProcNumber(helper_->pid(), "status", "VmRSS");
  const std::string body(60 * 1024, 'b');  // under the body cap: each one is held
  std::vector<int> fds;
  for (int i = 0; i < 70; ++i) {
    int fd = ConnectToHelper(5s);
    if (fd < 0) continue;
    fds.push_back(fd);
    if (auto streams = h2::Open(fd)) h2::HoldBodies(fd, std::min(*streams, 100U), body);
  }
  const long long held = ProcNumber(helper_->pid(), "status", "VmRSS") - before;
  for (int fd : fds) ::close(fd);
  // 70 connections of 4 streams of 60 KiB are 16.4 MiB of bodies; with the sessions' buffers and the
  // sanitizer's larger blocks that measures 45-75 MiB, and before the stream cap over 400 MiB.
  EXPECT_LT(held, 128 * 1024) << "KiB held for bodies that never end";
  EXPECT_EQ(Get("/ping").body, digest_);
}

}  // namespace
}  // namespace ferrox::helper::testing
