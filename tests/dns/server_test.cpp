/*
 * Runs the DNS server in-process on a free loopback port and checks its replies to raw sockets,
 * dig and kdig. The fixture starts a server whose handler makes up its answers. A test may call
 * Start again to put another handler on the same address, since ReCreateServer replaces whatever
 * is running. Teardown stops the server and waits for its loops to end, so that one test's loops
 * do not run on into the next. The TCP limit tests drive timeouts from a manual clock, and wait
 * for the server to register each timer before they move time on.
 */
#include "dns/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "dns/fake_server.hpp"
#include "dns/middleware.hpp"
#include "dns/resolver.hpp"
#include "log/log.hpp"
#include "support/co_run.hpp"
#include "support/log_capture.hpp"
#include "support/peer_process.hpp"

namespace ferrox::dns {
namespace {

namespace dnsmsg = component::dnsmsg;

// Answers A questions with `count` addresses 10.0.x.y; "fail." fails.
Handler Answering(int count, std::shared_ptr<std::atomic<int>> calls = nullptr) {
  // The counter is captured as a shared pointer, so a test can read it while the server still owns
  // the handler. An error returned here reaches the client as SERVFAIL, which the dig test checks.
  return [count, calls](context::DNSContextPtr, Message q) -> Task<Result<Message>> {
    if (calls) ++*calls;
    if (q.question.front().name == "fail.example.") co_return Error::New("upstream down");
    Message r = q;
    SetReply(r, q, 0);
    for (int i = 0; i < count; ++i) {
      dnsmsg::RR rr;
      rr.name = q.question.front().name;
      rr.rrtype = dnsmsg::type::kA;
      rr.ttl = 60;
      rr.data = dnsmsg::AData{{10, 0, uint8_t(i >> 8), uint8_t(i)}};
      r.answer.push_back(rr);
    }
    co_return r;
  };
}

// Folds stderr into the returned text, so a failed expectation also prints the tool's own error
// messages.
std::string Shell(const std::string& cmd) { return test::Shell(cmd + " 2>&1").out; }

// A blocking client socket with a bounded receive.
int Socket(int type) {
  int fd = ::socket(AF_INET, type, 0);
  // Three seconds bound each recv, so a missing reply becomes an error return instead of a hung
  // test. Cases that expect no reply wait this long.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Returns wire bytes that tests edit by offset: the id is at 0-1, the flags at 2-3, the question
// count at 4-5, the additional count at 10-11, and the question starts at 12.
std::vector<uint8_t> Query(uint16_t id, const char* name = "example.com.") {
  return *dnsmsg::NewQuery(name, dnsmsg::type::kA, id).Pack();
}

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreePort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
    Start(Answering(1));
  }
  void TearDown() override {
    // An empty address with no service stops the server. Its loops end asynchronously, hence the
    // poll of up to 5 s (500 steps of 10 ms) before the count is checked.
    ReCreateServer("", nullptr);
    for (int i = 0; i < 500 && RunningLoopsForTest() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(RunningLoopsForTest(), 0);
  }

  void Start(Handler h) {
    ReCreateServer(addr_, std::make_shared<Service>(std::move(h)));
    for (int i = 0; i < 500 && !(UdpListenAddrForTest() && TcpListenAddrForTest()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A fatal failure here leaves only this function. Called from SetUp it keeps the test body
    // from running, but a test that calls Start itself carries on.
    ASSERT_TRUE(UdpListenAddrForTest() && TcpListenAddrForTest());
  }

  std::vector<uint8_t> Udp(const std::vector<uint8_t>& q) {
    int fd = Socket(SOCK_DGRAM);
    auto sa = Loopback(port_);
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<uint8_t> buf(65535);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    // A timeout or receive error yields an empty vector, which callers read as "no reply".
    buf.resize(n > 0 ? n : 0);
    return buf;
  }

  std::string Dig(const std::string& args) {
    return Shell("dig +time=2 +tries=1 -p " + std::to_string(port_) + " @127.0.0.1 " + args);
  }

  uint16_t port_ = 0;
  std::string addr_;
};

TEST_F(Server, AnswersDigAndKdigOverUdpAndTcpWithEdns) {
  for (const char* tcp : {"+notcp", "+tcp"}) {
    auto out = Dig(std::string(tcp) + " +edns=0 +bufsize=1232 example.com A");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("10.0.0.0"), std::string::npos) << out;
    EXPECT_NE(out.find("flags: qr"), std::string::npos) << out;
    EXPECT_NE(out.find("EDNS: version: 0"), std::string::npos) << tcp << out;  // the OPT record comes back
  }
  for (const char* tcp : {"+notcp", "+tcp"}) {
    auto out = Shell("kdig +time=2 +retry=0 " + std::string(tcp) + " -p " + std::to_string(port_) +
                   " @127.0.0.1 example.com A");
    EXPECT_NE(out.find("status: NOERROR"), std::string::npos) << out;
    EXPECT_NE(out.find("10.0.0.0"), std::string::npos) << out;
  }
  // dig sends the name fully qualified, so it matches the "fail.example." that the handler
  // rejects.
  auto fail = Dig("+notcp fail.example A");
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;
}

TEST_F(Server, LargeUdpAnswersAreNotTruncated) {
  Start(Answering(200));
  // 200 A records take at least 16 bytes each, so the answer exceeds 3200 bytes against an
  // advertised 512. With +ignore dig would show a truncated reply rather than retry over TCP, and
  // the " tc" flag would be visible.
  auto out = Dig("+notcp +ignore +bufsize=512 example.com A");
  EXPECT_NE(out.find("ANSWER: 200"), std::string::npos) << out;
  EXPECT_EQ(out.find(" tc"), std::string::npos) << out;
}

TEST_F(Server, HeaderChecks) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  Start(Answering(1, calls));
  // Opcode UPDATE: NOTIMP keeping id and opcode.
  auto update = Dig("+notcp +opcode=5 example.com A");
  EXPECT_NE(update.find("status: NOTIMP"), std::string::npos) << update;

  // Each edit damages one aspect of a valid query. The expected codes are 1 (FORMERR) and 4
  // (NOTIMP). The label length 0x3f claims 63 bytes where only 16 follow, and the 0x80 bit marks
  // the message as a response, which must be dropped silently.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    int rcode;  // -1: no reply
  } cases[] = {
      {"no question", [](auto& q) { q[5] = 0; q.resize(12); }, 1},
      {"two questions", [](auto& q) {
         // Repeats everything after the 12-byte header, so the raised question count matches two
         // real questions and only their number is wrong.
         std::vector<uint8_t> second(q.begin() + 12, q.end());
         q.insert(q.end(), second.begin(), second.end());
         q[5] = 2;
       }, 1},
      {"three additional records", [](auto& q) { q[11] = 3; }, 1},
      {"undecodable", [](auto& q) { q[12] = 0x3f; }, 1},
      {"a response", [](auto& q) { q[2] |= 0x80; }, -1},
      {"opcode 2", [](auto& q) { q[2] = 2 << 3; }, 4},
  };
  for (const auto& c : cases) {
    auto q = Query(0xbeef);
    c.edit(q);
    auto r = Udp(q);
    if (c.rcode < 0) {
      EXPECT_TRUE(r.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(r.size(), 12u) << c.what;  // header only
    EXPECT_EQ(r[0] << 8 | r[1], 0xbeef) << c.what;
    EXPECT_TRUE(r[2] & 0x80) << c.what;
    EXPECT_EQ(r[3] & 0x0f, c.rcode) << c.what;
  }
  // All these messages, the UPDATE included, must be turned away before the handler runs.
  EXPECT_EQ(*calls, 0);
}

TEST_F(Server, RestartWithTheSameAddressSwapsTheService) {
  auto before = UdpListenAddrForTest();
  Start(Answering(3));
  EXPECT_EQ(UdpListenAddrForTest(), before);
  auto out = Dig("+notcp example.com A");
  EXPECT_NE(out.find("ANSWER: 3"), std::string::npos) << out;

  ferrox::testing::LogCapture logs;
  for (const char* addr : {"127.0.0.1:0", "127.0.0.1:", "1053"}) {
    ReCreateServer(addr, std::make_shared<Service>(Answering(1)));
    EXPECT_FALSE(UdpListenAddrForTest().has_value()) << addr;
  }
  const std::string logged = logs.Text();
  EXPECT_EQ(logged.find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(logged.find("Start DNS server error: address 1053: missing port in address"), std::string::npos)
      << logged;
}

// Answers the service has at hand leave from the receive loop: a burst of cached answers from
// several clients comes back whole, each byte for byte the full chain's reply, and only the first
// question reached the upstream.
TEST_F(Server, CachedAnswersFromTheLoopEqualTheFullChain) {
  ScopedManualClock clock;  // the cached TTLs hold still
  dns::testing::FakeUdpServer up([](const Message& q) -> std::optional<Message> {
    Message r = q;
    SetReply(r, q, 0);
    r.header.recursion_available = true;
    dnsmsg::RR rr;
    rr.name = q.question.front().name;
    rr.rrtype = dnsmsg::type::kA;
    rr.rrclass = dnsmsg::kClassINET;
    rr.ttl = 300;
    rr.data = dnsmsg::AData{{10, 1, 2, 3}};
    r.answer.push_back(rr);
    return r;
  });
  Config cfg;
  cfg.Main = {NameServer{.Addr = up.Addr()}};
  auto service = std::make_shared<Service>(
      newHandler(NewResolver(cfg), NewEnhancer(false, DNSMode::kMapping, nullptr, nullptr, nullptr, 1, true)));
  ReCreateServer(addr_, service);
  auto miss = Udp(Query(1, "cached.example."));  // answered in a task, after the upstream
  ASSERT_GT(miss.size(), 12u);
  EXPECT_EQ(miss[3] & 0x0f, 0);

  // Runs the same question through the full chain with id 0. The replies below get their id zeroed
  // before the comparison, so every other byte must match.
  auto expected = *ferrox::testing::CoRunner().Run(HandleRequest(Query(0, "cached.example."), service));
  constexpr int kClients = 4, kEach = 25;
  int fds[kClients];
  auto sa = Loopback(port_);
  for (int c = 0; c < kClients; ++c) {
    fds[c] = Socket(SOCK_DGRAM);
    for (int i = 0; i < kEach; ++i) {
      // Ids are unique across clients: client 2's query 7 is 207. With 25 queries each, the ranges
      // 0-24, 100-124 and so on never overlap.
      auto q = Query(uint16_t(c * 100 + i), "cached.example.");
      ::sendto(fds[c], q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
  }
  for (int c = 0; c < kClients; ++c) {
    std::vector<bool> seen(kEach);
    for (int i = 0; i < kEach; ++i) {
      std::vector<uint8_t> buf(4096);
      ssize_t n = ::recv(fds[c], buf.data(), buf.size(), 0);
      ASSERT_GT(n, 12) << "client " << c << ", reply " << i;
      buf.resize(n);
      const int id = buf[0] << 8 | buf[1];
      // Replies may arrive in any order, but each must belong to this client and come only once.
      ASSERT_TRUE(id >= c * 100 && id < c * 100 + kEach && !seen[id - c * 100]) << id;
      seen[id - c * 100] = true;
      buf[0] = buf[1] = 0;
      EXPECT_EQ(buf, expected) << id;
    }
    ::close(fds[c]);
  }
  EXPECT_EQ(up.Queries().size(), 1u);
}

class TcpLimits : public Server {
 protected:
  int Connect() {
    int fd = Socket(SOCK_STREAM);
    auto sa = Loopback(port_);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // Sends one framed query; true when a framed reply comes back.
  bool Exchange(int fd, uint16_t id) {
    auto q = Query(id);
    // DNS over TCP puts a two-byte big-endian length before each message.
    std::vector<uint8_t> framed{uint8_t(q.size() >> 8), uint8_t(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != ssize_t(framed.size())) return false;
    uint8_t buf[4096];
    size_t got = 0;
    // The first test keeps the length from being read before both its bytes are in. A 45-byte
    // reply starts with 0, 45, and the loop ends at 47 bytes.
    while (got < 2 || got < 2u + (buf[0] << 8 | buf[1])) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return false;
      got += n;
    }
    return (buf[2] << 8 | buf[3]) == id;
  }
  // True once the server has closed the connection (bounded by the receive timeout).
  bool Closed(int fd) {
    uint8_t b;
    // Zero means an orderly close. A timeout or a reset returns -1 and so counts as not closed.
    return ::recv(fd, &b, 1, 0) == 0;
  }
  // Waits (bounded) until `n` connections wait for their first query, due at `due`. Only these waits
  // are counted: the process may hold others on the test clock.
  void Settle(ManualClock& clock, Duration due, size_t n) {
    ferrox::testing::WaitFor([&] { return clock.WaitsUntil(due) == n; }, std::chrono::seconds(5));
    ASSERT_EQ(clock.WaitsUntil(due), n) << "waits in all: " << clock.Pending();
  }
  // Waits until the server, having replied, gives the connection its next idle wait; returns its due.
  Duration Rearmed(ManualClock& clock) {
    // Valid only if the clock has not moved since the reply, because the due time is worked out
    // from the present.
    const Duration due = clock.Monotonic() + kTcpIdleTimeout;
    EXPECT_TRUE(ferrox::testing::WaitFor([&] { return clock.WaitsUntil(due) == 1; }, std::chrono::seconds(5)));
    return due;
  }
};

TEST_F(TcpLimits, FirstQueryIdleAndQueryCount) {
  ScopedManualClock clock;
  const Duration first_due = clock->Monotonic() + kTcpFirstQueryTimeout;
  int silent = Connect();
  int idle = Connect();
  // Both timers must be registered before time moves; one armed after an advance would fall due
  // later than the test assumes.
  Settle(*clock, first_due, 2);
  ASSERT_TRUE(Exchange(idle, 1));
  const Duration idle_due = Rearmed(*clock);
  EXPECT_EQ(clock->WaitsUntil(first_due), 1u);  // the reply withdrew the idle connection's first wait
  clock->Advance(std::chrono::milliseconds(1900));
  ASSERT_TRUE(Exchange(idle, 2));  // the wait restarts with each reply
  Rearmed(*clock);
  EXPECT_EQ(clock->WaitsUntil(idle_due), 0u);
  clock->Advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(Closed(silent));  // 2 s without a first query
  // The clock is now at 9.1 s, 7.2 s after the last reply at 1.9 s. The connection survives only
  // because that reply restarted its wait. The test thus needs an idle timeout above 7.2 s and at
  // most 8 s.
  clock->Advance(std::chrono::seconds(7));
  ASSERT_TRUE(Exchange(idle, 3));
  Rearmed(*clock);
  clock->Advance(std::chrono::seconds(8));
  EXPECT_TRUE(Closed(idle));
  ::close(silent);
  ::close(idle);

  int busy = Connect();
  for (int i = 0; i < kTcpMaxQueries; ++i) ASSERT_TRUE(Exchange(busy, uint16_t(100 + i))) << i;
  // The clock stands still during this loop, so it is the query count and not an idle timeout that
  // ends the connection.
  EXPECT_FALSE(Exchange(busy, 999));
  ::close(busy);
}

}  // namespace
}  // namespace ferrox::dns
