/*
 * Checks how a log record travels from a logging call to its two outlets: a text line handed to
 * the output function, and an event queued for each subscriber. The printed level gates only the
 * first, so the tests compare the captured lines with what a subscription yields. Line layout,
 * level names and event JSON are checked directly on fixed inputs. Level, output and feed outlive
 * a single test, so the fixture puts the first two back and tests that subscribe also unsubscribe.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "common/observable/observable.hpp"
#include "log/enabled.hpp"
#include "log/line.hpp"
#include "log/log.hpp"
#include "log/platform_logger.hpp"
#include "support/co_run.hpp"

namespace {
// Counts how often a record's arguments were formatted.
struct CountedArg {
  // A pointer, because the formatter gets the argument as const and the count must still reach the
  // test's local.
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<CountedArg> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const CountedArg& arg, Ctx& ctx) const {
    ++*arg.formatted;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace ferrox::log {
namespace {

using namespace std::chrono_literals;

TEST(LogLine, QuotesOnlyValuesOutsideThePlainSet) {
  struct Case {
    std::string_view msg;
    std::string_view want;
  };
  // An empty value stays bare. Valid UTF-8 forces quotes but is kept as it is, while a stray byte
  // such as 0xff is written as an escape.
  const Case cases[] = {
      {"", "msg="},
      {"plain-._/@^+09AZaz", "msg=plain-._/@^+09AZaz"},
      {"two words", "msg=\"two words\""},
      {"[DNS] a=b", "msg=\"[DNS] a=b\""},
      {"say \"hi\"\n", "msg=\"say \\\"hi\\\"\\n\""},
      {"100%", "msg=\"100%\""},
      {"caf\xc3\xa9", "msg=\"caf\xc3\xa9\""},
      {"bad\xff", "msg=\"bad\\xff\""},
  };
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 120);
  for (const auto& c : cases) {
    const std::string line = FormatLine(t, "info", c.msg, false);
    EXPECT_EQ(line, "time=\"2024-03-05T07:08:09.000000120Z\" level=info " + std::string(c.want) + "\n") << c.msg;
  }
}

TEST(LogLine, NineFractionDigitsAndNumericZone) {
  // The zone is given in seconds: -(10800 + 1800) = -12600, so 07:08:09 UTC reads 03:38:09 with
  // the suffix -03:30.
  const Time t = Time::Date(2024, 3, 5, 7, 8, 9, 0).In(-(3 * 3600 + 30 * 60));
  EXPECT_EQ(FormatLine(t, "warning", "x", false), "time=\"2024-03-05T03:38:09.000000000-03:30\" level=warning msg=x\n");
  // The last argument turns on colour, which wraps the level's word alone and leaves the rest of
  // the line unchanged.
  EXPECT_EQ(FormatLine(t, "error", "x", true),
            "time=\"2024-03-05T03:38:09.000000000-03:30\" level=\x1b[31merror\x1b[0m msg=x\n");
}

TEST(LogLevelText, ParsesCaseInsensitivelyAndRefusesOthers) {
  EXPECT_EQ(*ParseLogLevel("WARNING"), LogLevel::kWarning);
  EXPECT_EQ(*ParseLogLevel("Silent"), LogLevel::kSilent);
  EXPECT_EQ(ParseLogLevel("warn").error().Message(), "invalid log-level");
  // Values outside the enumeration, above or below, must give a name rather than index past a
  // table of names.
  EXPECT_EQ(String(static_cast<LogLevel>(7)), "unknown");
  EXPECT_EQ((Event{static_cast<LogLevel>(-1), "x"}).Type(), "unknown");
  EXPECT_EQ(fmt::format("{}", LogLevel::kDebug), "debug");
}

TEST(LogEvent, JsonForm) {
  // The three bytes e2 80 a8 are U+2028, escaped although valid; the lone 0xff is not valid UTF-8
  // and becomes U+FFFD.
  EXPECT_EQ((Event{LogLevel::kWarning, "a \"<b>\" & \\\n\x01\xe2\x80\xa8\xff"}).ToJson(),
            "{\"LogLevel\":\"warning\",\"Payload\":\"a \\\"\\u003cb\\u003e\\\" \\u0026 \\\\\\n\\u0001\\u2028\\ufffd\"}");
}

// Captures printed lines and restores standard output and the level afterwards.
class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock is needed because some tests log from a second thread.
    SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The installed callback holds this fixture's address, so it must be replaced before the
    // fixture is destroyed.
    SetOutput({});
    SetLevel(LogLevel::kInfo);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Drains what is queued without waiting, so a second call on the same subscription returns only
  // records published since the first.
  std::vector<std::string> Messages(const Subscription& sub) {
    std::vector<std::string> out;
    while (auto ev = sub->TryReceive()) out.push_back(fmt::format("{}:{}", ev->Type(), ev->payload));
    return out;
  }

  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogCapture, SubscribersSeeEveryLevelOnlyPrintedAtOrAboveCurrent) {
  // Five nanoseconds past the second, so the printed line must end its time in .000000005 and show
  // that it was read from this clock.
  ScopedManualClock clock(Time::FromUnix(1700000000, 5));
  Subscription sub = Subscribe(io_.get_executor());
  SetLevel(LogLevel::kWarning);
  Debugln("d {}", 1);
  Infoln("i {}", 2);
  Warnln("w {}", 3);
  Errorln("e");
  EXPECT_EQ(Messages(sub), (std::vector<std::string>{"debug:d 1", "info:i 2", "warning:w 3", "error:e"}));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(".000000005"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" level=warning msg=\"w 3\"\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=error msg=e\n"), std::string::npos);

  // Silent stops even errors from being printed, yet the feed still carries them.
  SetLevel(LogLevel::kSilent);
  Errorln("quiet");
  EXPECT_EQ(Lines().size(), 2u);
  EXPECT_EQ(Messages(sub), (std::vector<std::string>{"error:quiet"}));
  UnSubscribe(sub);
}

// A hot path may skip a record below the printed level only while nobody reads the feed.
TEST_F(LogCapture, EnabledWhilePrintedOrRead) {
  SetLevel(LogLevel::kWarning);
  EXPECT_FALSE(Enabled(LogLevel::kDebug));
  EXPECT_FALSE(Enabled(LogLevel::kInfo));
  EXPECT_TRUE(Enabled(LogLevel::kWarning));
  Subscription first = Subscribe(io_.get_executor());
  Subscription second = Subscribe(io_.get_executor());
  EXPECT_TRUE(Enabled(LogLevel::kDebug));
  UnSubscribe(first);
  // The repeated call must not count as a second reader leaving: `second` is still subscribed, so
  // debug has to stay enabled.
  UnSubscribe(first);
  EXPECT_TRUE(Enabled(LogLevel::kDebug));
  UnSubscribe(second);
  EXPECT_FALSE(Enabled(LogLevel::kDebug));
  SetLevel(LogLevel::kSilent);
  EXPECT_FALSE(Enabled(LogLevel::kError));
}

// Below the printed level and with nobody reading the feed, a record is not even formatted; a
// reader of the feed still gets every level.
TEST_F(LogCapture, RecordsNobodyPrintsOrReadsAreNotFormatted) {
  int formatted = 0;
  SetLevel(LogLevel::kWarning);
  Debugln("{}", CountedArg{&formatted});
  Infoln("{}", CountedArg{&formatted});
  PlatformLogger{}.Debug(CountedArg{&formatted});
  EXPECT_EQ(formatted, 0);
  Warnln("{}", CountedArg{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(Lines().size(), 1u);

  Subscription sub = Subscribe(io_.get_executor());
  Debugln("{}", CountedArg{&formatted});
  PlatformLogger{}.Debug(CountedArg{&formatted});
  // One from the warning above plus one for each of the two debug records; a record is formatted
  // once, however it is delivered.
  EXPECT_EQ(formatted, 3);
  EXPECT_EQ(Messages(sub), (std::vector<std::string>{"debug:x", "debug:x"}));
  EXPECT_EQ(Lines().size(), 1u);
  UnSubscribe(sub);
}

TEST_F(LogCapture, StalledSubscriberNeverHoldsUpLogging) {
  Subscription stalled = Subscribe(io_.get_executor());
  Subscription reader = Subscribe(io_.get_executor());
  std::vector<std::string> got;
  // The reader keeps up (it drains after every 100 records); the stalled one never reads.
  for (int i = 0; i < 1000; ++i) {
    Infoln("r{}", i);
    // Draining at i = 99, 199 and so on leaves at most 100 records waiting, under the 200 a queue
    // is seen to hold below.
    if (i % 100 == 99) {
      auto more = Messages(reader);
      got.insert(got.end(), more.begin(), more.end());
    }
  }
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], fmt::format("info:r{}", i));
  auto kept = Messages(stalled);
  // A full queue refuses new records and keeps the oldest, so r0 to r199 remain and the later 800
  // are lost to this subscriber alone.
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "info:r0");
  EXPECT_EQ(kept.back(), "info:r199");
  EXPECT_EQ(Lines().size(), 1000u);
  UnSubscribe(stalled);
  UnSubscribe(reader);
}

TEST_F(LogCapture, UnsubscribeEndsTheQueueAndTwiceIsHarmless) {
  Subscription sub = Subscribe(io_.get_executor());
  UnSubscribe(sub);
  UnSubscribe(sub);
  Infoln("after");
  // The record logged after the unsubscribe must not turn up here; an ended queue yields no value.
  EXPECT_FALSE(sub->ReceiveFor(10ms).has_value());
  EXPECT_TRUE(sub->Closed());
}

TEST_F(LogCapture, CoroutineReaderReceivesInOrderAndSeesTheEnd) {
  Subscription sub = Subscribe(io_.get_executor());
  std::vector<std::string> got;
  bool ended = false;
  ferrox::testing::Spawn(
      io_,
      [&]() -> Task<void> {
        while (auto ev = co_await sub->Receive()) got.push_back(ev->payload);
        ended = true;
      });
  io_.poll();  // the reader now waits on an empty queue
  std::thread logger([&] {
    Infoln("one");
    Warnln("two");
    UnSubscribe(sub);
  });
  // Nothing runs the io_context between the poll and this join, so both records and the end are in
  // place before the reader resumes. It must still receive the records first, then the end.
  logger.join();
  io_.run_for(5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
}

TEST_F(LogCapture, BlockingReaderWakesOnPublish) {
  Subscription sub = Subscribe(io_.get_executor());
  std::thread logger([] { Errorln("late"); });
  // Blocks this thread without running the io_context. The record may arrive before or during the
  // wait, and ten seconds is only the upper limit.
  auto ev = sub->ReceiveFor(10s);
  logger.join();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->payload, "late");
  EXPECT_EQ(ev->level, LogLevel::kError);
  UnSubscribe(sub);
}

TEST_F(LogCapture, PlatformLoggersLogTextAsItStands) {
  Subscription sub = Subscribe(io_.get_executor());
  SetLevel(LogLevel::kDebug);
  PlatformLogger logger;
  PlatformDebugLogger debug_logger;
  const int ctx = 0;
  // Braces and percent signs are plain text here; treating the message as a format string would
  // fail on {done}.
  logger.Warn("100% {done}");
  logger.InfoContext(ctx, "listening on ", 8080);
  // A space goes only between neighbours that are both not strings: 1 and 2 are parted, "a" joins
  // 2 and 3, and the errors are parted again. Trace comes out at debug level.
  logger.Trace(1, 2, "a", 3, Error::New("e1"), Error::New("e2"));
  // This logger lowers info to debug but leaves errors at their own level.
  debug_logger.InfoContext(ctx, "routine");
  debug_logger.ErrorContext(ctx, "bad");
  EXPECT_EQ(Messages(sub), (std::vector<std::string>{"warning:100% {done}", "info:listening on 8080",
                                                      "debug:1 2a3 e1 e2", "debug:routine", "error:bad"}));
  UnSubscribe(sub);
}

TEST(LogFatal, ExitsWithStatusOneEvenWhenSilent) {
  // The block runs in a child process, so its level and output settings do not leak into other
  // tests. The pattern is matched against the child's standard error, which is why the output is
  // sent there.
  EXPECT_EXIT(
      {
        SetLevel(LogLevel::kSilent);
        SetOutput([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
        Fatalln("cannot go on: {}", "geo");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot go on: geo\"");
}

TEST(Observable, ClosedFeedRefusesSubscribersAndEndsQueues) {
  asio::io_context io;
  common::observable::Observable<int> feed;
  auto sub = *feed.Subscribe(io.get_executor());
  // Zero with a subscriber present, so the result is not a count of receivers.
  EXPECT_EQ(feed.Emit(1), 0u);
  feed.Close();
  EXPECT_EQ(feed.Subscribe(io.get_executor()).error().Message(), "observable is closed");
  EXPECT_TRUE(sub->Closed());
  EXPECT_FALSE(sub->Emit(2));
  // Unsubscribing after the feed has closed must be harmless too.
  feed.UnSubscribe(sub);
}

}  // namespace
}  // namespace ferrox::log
