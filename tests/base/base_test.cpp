#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/clock.hpp"
#include "base/clock_timer.hpp"
#include "base/error.hpp"
#include "base/error_text.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "support/co_run.hpp"

namespace ferrox {
namespace {

TEST(Error, WrapKeepsIdentityKindAndText) {
  Error sentinel = Error::Sentinel("couldn't find ip");
  Error wrapped = Error::Wrap("dial example.com", Error::Wrap("lookup", sentinel));
  EXPECT_EQ(wrapped.Message(), "dial example.com: lookup: couldn't find ip");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::Sentinel("couldn't find ip")));

  Error timeout = Error::Wrap("read pipe", Error::Timeout());
  EXPECT_EQ(timeout.Message(), "read pipe: i/o timeout");
  EXPECT_TRUE(timeout.IsTimeout());
  EXPECT_FALSE(wrapped.IsTimeout());

  Error joined = Error::Join({Error::New("a"), {}, timeout});
  EXPECT_EQ(joined.Message(), "a\nread pipe: i/o timeout");
  EXPECT_TRUE(joined.IsTimeout());
  EXPECT_TRUE(Error::Join({}).ok());

  struct PathInfo {
    std::string path;
  };
  Error with = Error::Wrap("open", sentinel).WithPayload(PathInfo{"/x"});
  ASSERT_NE(with.Payload<PathInfo>(), nullptr);
  EXPECT_EQ(with.Payload<PathInfo>()->path, "/x");
  EXPECT_TRUE(with.Is(sentinel));
  EXPECT_EQ(Error::FromErrno(ECONNREFUSED).Message(), "connection refused");
}

// System errors read the same on every system, whether they come as errno values, as the
// system's own codes (Windows sockets errors there) or as portable conditions.
TEST(Error, SystemErrorsHaveStableTexts) {
  namespace ae = boost::asio::error;
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error::FromErrno(ECONNREFUSED), "connection refused"},
      {Error::FromCode(std::make_error_code(std::errc::connection_refused)), "connection refused"},
      {Error::FromSystemCode(ae::connection_refused), "connection refused"},
      {Error::FromSystemCode(ae::connection_reset), "connection reset by peer"},
      {Error::FromSystemCode(ae::address_in_use), "address already in use"},
      {Error::FromSystemCode(ae::network_unreachable), "network is unreachable"},
      {Error::FromSystemCode(ae::timed_out), "connection timed out"},
      {Error::FromCode(std::make_error_code(std::errc::no_such_file_or_directory)), "no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.Message(), c.text);
  EXPECT_TRUE(Error::FromSystemCode(ae::timed_out).IsTimeout());

  // Windows codes by their documented values, on any system.
  struct WindowsCase {
    uint32_t code;
    std::string_view text;
  } windows[] = {
      {10061, "connection refused"},  {10060, "connection timed out"},
      {10054, "connection reset by peer"}, {10048, "address already in use"},
      {1225, "connection refused"},   {2, "no such file or directory"},
      {5, "permission denied"},       {109, "broken pipe"},
      {99999, ""},
  };
  for (const WindowsCase& c : windows) {
    EXPECT_EQ(StableErrnoText(ErrnoOfWindowsCode(c.code)), c.text) << c.code;
  }
}

// A sentinel that carries a kind is still itself alone: only the canonical errors stand for a kind.
TEST(Error, SentinelsMatchOnlyThemselvesKindsOnlyBuiltins) {
  const Error pipe = Error::Sentinel("io: read/write on closed pipe", ErrorKind::kClosed);
  const Error other = Error::Sentinel("other closed", ErrorKind::kClosed);
  const Error wrapped = Error::Wrap("write", pipe);
  EXPECT_TRUE(wrapped.Is(pipe));
  EXPECT_FALSE(wrapped.Is(other));
  EXPECT_FALSE(Error::Closed().Is(pipe));
  EXPECT_TRUE(wrapped.Is(Error::Closed())) << "the kind survives wrapping";
  EXPECT_TRUE(wrapped.IsClosed());
  EXPECT_FALSE(Error::New("x", ErrorKind::kTimeout).Is(Error::Sentinel("t", ErrorKind::kTimeout)));
  EXPECT_TRUE(Error::FromErrno(ETIMEDOUT).Is(Error::Timeout()));
  EXPECT_TRUE(Error::Join({Error::New("a"), wrapped}).Is(pipe));
}

Result<int> Half(int v) {
  if (v % 2) return Error::Format("{} is odd", v);
  return v / 2;
}
Result<int> Quarter(int v) { return TRY(Half(TRY(Half(v)))); }

TEST(Result, TryPropagatesErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "3 is odd");
  Status ok;
  EXPECT_TRUE(ok.has_value());
}

TEST(Text, QuoteEscapesLikeTheLogFormat) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff" "a", R"("\xffa")"},
      {"héllo 世界", "\"héllo 世界\""},
      {"\u200b", R"("\u200b")"},
      {"\U000F0000", R"("\U000f0000")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(Text, DurationsAndLists) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(300ms), "300ms");
  EXPECT_EQ(FormatDuration(62500ms), "1m2.5s");
  EXPECT_EQ(FormatDuration(3h + 5s), "3h0m5s");
  EXPECT_EQ(FormatDuration(1500ns), "1.5µs");
  EXPECT_EQ(FormatDuration(-2s), "-2s");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
  EXPECT_EQ(ToValidUTF8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// Protocol words fold ASCII letters only: bytes of other scripts pass unchanged, so a UTF-8 name
// never compares equal to a different one.
TEST(Text, AsciiCaseAndSpace) {
  EXPECT_EQ(ToLowerASCII("Content-TYPE \xC3\x89z@[`{"), "content-type \xC3\x89z@[`{");
  EXPECT_EQ(ToUpperASCII("aes-128-gcm \xC3\xA9"), "AES-128-GCM \xC3\xA9");
  EXPECT_TRUE(EqualFoldASCII("WebSocket", "websocket"));
  EXPECT_FALSE(EqualFoldASCII("websocket", "websockets"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII letters
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace(" \t\n"), "");
  EXPECT_EQ(TrimSpace("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII white space
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(Trim("[ 1-2 ]", "[ ]"), "1-2");
  EXPECT_EQ(Trim("..", "."), "");
  EXPECT_EQ(Trim("a.b", ""), "a.b");
  using Pieces = std::vector<std::string_view>;
  struct Case {
    std::string_view text, sep;
    Pieces pieces;
  };
  const Case cases[] = {
      {"a,b", ",", {"a", "b"}},
      {"a,,b,", ",", {"a", "", "b", ""}},  // empty pieces count
      {"", ",", {""}},
      {"no separator", ",", {"no separator"}},
      {"k=v&&x", "&&", {"k=v", "x"}},
      {"a,b", "", {"a,b"}},  // an empty separator splits nothing
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text, c.sep), c.pieces) << c.text;
  EXPECT_EQ(Split("1:2", ':'), (Pieces{"1", "2"}));
  for (std::string_view w : {"1", "t", "T", "true", "True", "TRUE"}) EXPECT_TRUE(IsTrueWord(w)) << w;
  for (std::string_view w : {"", "yes", "tRUE", "0", " true"}) EXPECT_FALSE(IsTrueWord(w)) << w;
}

TEST(Time, ZeroTimeAndRFC3339) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  Time t = Time::FromUnix(1700000000, 120000000).In(8 * 3600);
  EXPECT_EQ(t.Format3339Nano(), "2023-11-15T06:13:20.12+08:00");
  EXPECT_EQ(t.Format3339Nano9(), "2023-11-15T06:13:20.120000000+08:00");
  EXPECT_EQ(t.UTC().Format3339(), "2023-11-14T22:13:20Z");
  auto parsed = Time::Parse3339("2023-11-15T06:13:20.12+08:00");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->Equal(t));
  EXPECT_EQ(parsed->Offset(), 8 * 3600);
  EXPECT_FALSE(Time::Parse3339("2023-11-15 06:13:20Z").has_value());
  EXPECT_EQ(Time::Date(1969, 12, 31, 23, 59, 59, 0).Unix(), -1);
  EXPECT_EQ(t.Add(-1500ms).Sub(t), -1500ms);
}

TEST(Time, RFC3339Forms) {
  struct Case {
    Time t;
    const char* nano;   // Format3339Nano: fraction trimmed
    const char* nano9;  // Format3339Nano9: nine digits
    const char* secs;   // Format3339
  };
  const Time base = Time::FromUnix(1700000000);
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000000000Z", "0001-01-01T00:00:00Z"},
      {base, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.000000000Z", "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20.000000001Z",
       "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 999999999), "2023-11-14T22:13:20.999999999Z", "2023-11-14T22:13:20.999999999Z",
       "2023-11-14T22:13:20Z"},
      {Time::FromUnix(1700000000, 500000000).In(8 * 3600), "2023-11-15T06:13:20.5+08:00",
       "2023-11-15T06:13:20.500000000+08:00", "2023-11-15T06:13:20+08:00"},
      {Time::FromUnix(1700000000, 120300000).In(-(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20.1203-05:30",
       "2023-11-14T16:43:20.120300000-05:30", "2023-11-14T16:43:20-05:30"},
      {Time::FromUnix(-1, 10).In(-3600), "1969-12-31T22:59:59.00000001-01:00", "1969-12-31T22:59:59.000000010-01:00",
       "1969-12-31T22:59:59-01:00"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 0), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000000000Z",
       "9999-12-31T23:59:59Z"},
      {Time::Date(10000, 1, 1, 0, 0, 0, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00.000000000Z",
       "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.t.Format3339Nano(), c.nano);
    EXPECT_EQ(c.t.Format3339Nano9(), c.nano9);
    EXPECT_EQ(c.t.Format3339(), c.secs);
    std::string appended = "x";
    c.t.Append3339Nano(appended);
    EXPECT_EQ(appended, std::string("x") + c.nano);
  }
}

// Local() keeps the offset it looked up for a second: it must still follow the zone's rules from
// one second to the next, and another zone set while the process runs. (The zones are POSIX rules,
// which the Windows C library does not read.)
#ifndef _WIN32
TEST(Time, LocalFollowsTheZone) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  auto zone = [](const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  };
  // Daylight saving in this zone begins on 2024-03-10 at 07:00:00 UTC.
  const Time before = Time::Date(2024, 3, 10, 6, 59, 59, 900000000);
  const Time after = Time::Date(2024, 3, 10, 7, 0, 0, 0);
  zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(before.Local().Offset(), -5 * 3600);
  EXPECT_EQ(before.Local().Format3339Nano(), "2024-03-10T01:59:59.9-05:00");
  EXPECT_EQ(after.Local().Offset(), -4 * 3600);
  EXPECT_EQ(before.Local().Offset(), -5 * 3600);
  zone("<+0530>-5:30");
  EXPECT_EQ(before.Local().Offset(), 5 * 3600 + 30 * 60);
  zone("UTC0");
  EXPECT_EQ(before.Local().Offset(), 0);
  if (saved) {
    zone(restore.c_str());
  } else {
    ::unsetenv("TZ");
    ::tzset();
  }
}
#endif

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ScopedManualClock clock;
  Time before = GetClock().Now();
  Duration mono = GetClock().Monotonic();
  clock->Advance(5s);
  EXPECT_EQ(GetClock().Now().Sub(before), 5s);
  EXPECT_EQ(GetClock().Monotonic() - mono, 5s);
}

// A wait on a manual clock ends when the clock is advanced past it, not before, and a cancelled
// wait ends at once; the system clock's wait is an ordinary timer.
TEST(Clock, WaitsEndWhenTheClockReachesThem) {
  asio::io_context io;
  {
    auto busy = asio::make_work_guard(io);  // run_for must not stop between the steps
    ScopedManualClock clock;
    std::atomic<bool> woke = false;
    auto waiter = [&]() -> Task<void> {
      co_await SleepFor(1h);
      woke = true;
    };
    auto fut = asio::co_spawn(io, waiter(), asio::use_future);
    io.run_for(30ms);
    EXPECT_FALSE(woke);
    clock->Advance(59min);
    io.run_for(30ms);
    EXPECT_FALSE(woke);
    clock->Advance(1min);
    for (int i = 0; i < 100 && !woke; ++i) io.run_for(10ms);
    EXPECT_TRUE(woke);

    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(io, SleepFor(24h), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
    io.run_for(10ms);
    stop.emit(asio::cancellation_type::terminal);
    for (int i = 0; i < 100 && !ended; ++i) io.run_for(10ms);
    EXPECT_TRUE(ended);
  }
  io.restart();
  Duration start = GetClock().Monotonic();
  testing::RunFor(io, SleepFor(20ms));
  EXPECT_GE(GetClock().Monotonic() - start, 20ms);
}

// Waits raced under `||` against each other and against other work end as the first side ends;
// the loser's registration is withdrawn. A callback timer re-armed or cancelled does not fire its
// earlier arming; a clock that goes ends the waits still pending on it.
TEST(Clock, ManualWaitsUnderRacesAndTimers) {
  using namespace asio::experimental::awaitable_operators;
  testing::CoRunner run;
  {
    ScopedManualClock clock;
    run.Run([&]() -> Task<void> {
      const Duration t0 = GetClock().Monotonic();
      auto advance = [&](Duration d) -> Task<void> {
        while (clock->Pending() < 2) co_await testing::Sleep(1ms);
        clock->Advance(d);
      };
      auto r = co_await ((SleepUntil(t0 + 10s) || SleepUntil(t0 + 20s)) && advance(15s));
      EXPECT_EQ(r.index(), 0u);
      EXPECT_EQ(clock->Pending(), 0u);  // the 20 s wait was withdrawn

      auto quick = []() -> Task<int> { co_return 7; };
      auto other = co_await (SleepFor(1h) || quick());
      EXPECT_EQ(std::get<1>(other), 7);
      EXPECT_EQ(clock->Pending(), 0u);

      const Executor ex = co_await asio::this_coro::executor;
      ClockTimer timer(ex);
      std::vector<int> fired;
      const Duration now = GetClock().Monotonic();
      timer.Arm(now + 5s, [&] { fired.push_back(1); });
      timer.Arm(now + 8s, [&] { fired.push_back(2); });  // replaces the first
      // A wait that comes due is posted to its executor within Advance: one more post on this
      // (single) thread runs after whatever Advance posted.
      auto after_posted = [&] { return asio::post(ex, asio::use_awaitable); };
      clock->Advance(6s);
      co_await after_posted();
      EXPECT_TRUE(fired.empty());
      clock->Advance(2s);
      co_await after_posted();
      EXPECT_EQ(fired, std::vector<int>{2});
      timer.Arm(GetClock().Monotonic() + 1s, [&] { fired.push_back(3); });
      timer.Cancel();
      clock->Advance(2s);
      co_await after_posted();
      EXPECT_EQ(fired, std::vector<int>{2});
    }());
  }
  bool ended = false;
  auto clock = std::make_unique<ManualClock>();
  SetClockForTest(clock.get());
  asio::co_spawn(run.executor(), SleepFor(1h), [&](std::exception_ptr) { ended = true; });
  run.Run([&]() -> Task<void> {
    while (clock->Pending() == 0) co_await testing::Sleep(1ms);
    SetClockForTest(nullptr);
    clock.reset();
    for (int i = 0; i < 1000 && !ended; ++i) co_await testing::Sleep(1ms);
  }());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace ferrox
